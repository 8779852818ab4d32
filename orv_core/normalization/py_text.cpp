/*
 * Builds interpreter-style error messages from a value's type, for a regex subject that is not
 * text and for a missing attribute.
 */
#include "orv_core/normalization/py_text.hpp"

#include "orv_core/core/pystr.hpp"

namespace orv::normalization {

std::string not_text_error(py::handle value) {
    // Any object exposing the buffer protocol, such as bytes, gets the bytes-pattern message.
    if (PyObject_CheckBuffer(value.ptr())) return "cannot use a string pattern on a bytes-like object";
    return std::string("expected string or bytes-like object, got '") + Py_TYPE(value.ptr())->tp_name + "'";
}

std::string no_attribute_error(py::handle value, const char* name) {
    return std::string("'") + Py_TYPE(value.ptr())->tp_name + "' object has no attribute '" + name + "'";
}

}  // namespace orv::normalization
