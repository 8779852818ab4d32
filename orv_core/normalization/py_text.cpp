#include "orv_core/normalization/py_text.hpp"

#include "orv_core/core/pystr.hpp"

namespace orv::normalization {

std::string not_text_error(py::handle value) {
    if (PyObject_CheckBuffer(value.ptr())) return "cannot use a string pattern on a bytes-like object";
    return std::string("expected string or bytes-like object, got '") + Py_TYPE(value.ptr())->tp_name + "'";
}

std::string no_attribute_error(py::handle value, const char* name) {
    return std::string("'") + Py_TYPE(value.ptr())->tp_name + "' object has no attribute '" + name + "'";
}

std::string text_of(py::handle value) {
    try {
        return core::str_of(value);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        return std::string("<") + Py_TYPE(value.ptr())->tp_name + ">";
    }
}

bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace orv::normalization
