#pragma once
// The catch-all of a guarded step: the interpreter's ordinary errors and the
// C++ errors of the step become the error's text for the step's message;
// KeyboardInterrupt and SystemExit go through.
#include <pybind11/pybind11.h>

#include <exception>
#include <optional>
#include <string>

#include "orv_core/core/pystr.hpp"

namespace orv::openapi {

// str(e) of an interpreter error. When even that fails (at the interpreter's
// recursion limit, say) the error's type name stands in: the error must still
// be reported, and pybind11's own formatting would recurse there.
inline std::string error_text(const pybind11::error_already_set& e) {
    PyObject* s = PyObject_Str(e.value().ptr());
    if (s) {
        std::string text = core::utf8(s);
        Py_DECREF(s);
        return text;
    }
    PyErr_Clear();
    return Py_TYPE(e.value().ptr())->tp_name;
}

// Runs `body`; returns the error's text when it failed, nothing otherwise.
template <class Body>
std::optional<std::string> failure_of(Body&& body) {
    try {
        body();
        return std::nullopt;
    } catch (pybind11::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        return openapi::error_text(e);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

// The text form of a value for a message; a value whose str() fails must not
// turn a logged failure into a raised one.
inline std::string printable(pybind11::handle value) {
    try {
        return core::str_of(value);
    } catch (pybind11::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        return std::string("<") + Py_TYPE(value.ptr())->tp_name + " object>";
    }
}

}  // namespace orv::openapi
