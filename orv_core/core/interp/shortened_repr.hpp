#pragma once
// A value a peer sent, in the interpreter's literal notation (repr()) for a
// message, shortened as a peer's text is, without building the notation of
// the whole value: a request of a megabyte holds texts whose escapes make its
// notation several times longer, and a message needs a thousand characters
// of it.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

#include "orv_core/core/text/text.hpp"

namespace orv::core {

namespace py = pybind11;

// repr(value) as core::shortened shows a text: itself, or its first `shown`
// characters followed by "... (N characters)", N the length of the whole
// notation. Dicts, lists, tuples, texts, True, False and None are written
// here as the interpreter writes them, element by element; any other value
// (a number) by its own repr(). Raises what repr() raises (RecursionError
// past the interpreter's nesting limit). GIL held.
std::string shortened_repr(py::handle value, size_t shown = kShownPeerChars);

// str(value) as core::shortened shows a text: a text itself, a dict, list or
// tuple (whose str() is its repr()) as shortened_repr writes it, any other
// value by its own str(). GIL held.
std::string shortened_str(py::handle value, size_t shown = kShownPeerChars);

}  // namespace orv::core
