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


}  // namespace orv::normalization
