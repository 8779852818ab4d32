#pragma once
// The catch-all of a guarded step: the interpreter's ordinary errors and the
// C++ errors of the step become the error's text for the step's message;
// KeyboardInterrupt and SystemExit go through.
#include <pybind11/pybind11.h>

#include <string>

#include "orv_core/core/guard.hpp"
#include "orv_core/core/pystr.hpp"

namespace orv::openapi {

using core::error_text;
using core::failure_of;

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
