#pragma once
// The interpreter's own error texts for what the C++ code does in its place:
// system calls (OSError's "[Errno N] ..."), and the few operations on a value
// of the wrong type (a text method, a concatenation, a pattern search), so
// that what is raised or logged reads as the interpreter would have put it.
// Built here only; elsewhere the interpreter raises its errors itself.
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
#include <string_view>

namespace orv::core::py_errors {

namespace py = pybind11;

// OSError: "[Errno 2] No such file or directory", or with the wording of the
// library that failed (getaddrinfo's) in place of the system's.
inline std::string os_error(int err, std::string_view reason) {
    return "[Errno " + std::to_string(err) + "] " + std::string(reason);
}
inline std::string os_error(int err) { return os_error(err, std::strerror(err)); }

// OSError naming its file: "[Errno 2] No such file or directory: 'x'".
inline std::string file_error(int err, std::string_view file) {
    return os_error(err) + ": '" + std::string(file) + "'";
}

// The name of the value's type, as the interpreter's messages show it.
inline std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// AttributeError: "'int' object has no attribute 'strip'"
inline std::string no_attribute(py::handle value, std::string_view attribute) {
    return "'" + type_name(value) + "' object has no attribute '" + std::string(attribute) + "'";
}

// TypeError of text + value: "can only concatenate str (not "int") to str"
inline std::string cannot_concatenate(py::handle value) {
    return "can only concatenate str (not \"" + type_name(value) + "\") to str";
}

// TypeError of value + text: "unsupported operand type(s) for +: 'int' and 'str'"
inline std::string unsupported_plus_text(py::handle value) {
    return "unsupported operand type(s) for +: '" + type_name(value) + "' and 'str'";
}

// TypeError of `text in value`: "argument of type 'int' is not iterable"
inline std::string not_iterable(py::handle value) {
    return "argument of type '" + type_name(value) + "' is not iterable";
}

// TypeError of a text pattern applied to a value that is not a text.
inline std::string not_a_pattern_subject(py::handle value) {
    if (PyObject_CheckBuffer(value.ptr())) return "cannot use a string pattern on a bytes-like object";
    return "expected string or bytes-like object, got '" + type_name(value) + "'";
}

// TypeError of base64 decoding a value that is neither bytes nor text.
inline std::string not_base64_input(py::handle value) {
    return "argument should be a bytes-like object or ASCII string, not '" + type_name(value) + "'";
}

// TypeError of a socket address whose host is not a text.
inline std::string not_a_host(py::handle value) {
    return "str, bytes or bytearray expected, not " + type_name(value);
}

// TypeError of a port that is not an integer.
inline std::string not_an_integer(py::handle value) {
    return "'" + type_name(value) + "' object cannot be interpreted as an integer";
}

}  // namespace orv::core::py_errors
