#pragma once
// Small helpers for the exported forms: the interpreter's error texts for
// values that are not text, and catching only its ordinary errors.
#include <pybind11/pybind11.h>

#include <string>

namespace orv::normalization {

namespace py = pybind11;

// The text of the TypeError that applying a text pattern to `value` raises.
std::string not_text_error(py::handle value);

// The text of the AttributeError for a missing method of `value`.
std::string no_attribute_error(py::handle value, const char* name);

// str(value) as UTF-8; a value whose str() fails gives its type's name.
std::string text_of(py::handle value);

// The truth value of `value` (raises as the interpreter would).
bool truthy(py::handle value);

}  // namespace orv::normalization
