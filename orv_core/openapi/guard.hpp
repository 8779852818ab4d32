#pragma once
// The catch-all of a guarded step: the interpreter's ordinary errors and the
// C++ errors of the step become the error's text for the step's message;
// KeyboardInterrupt and SystemExit go through.
#include <pybind11/pybind11.h>

#include <string>

#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"

namespace orv::openapi {

using core::error_text;
using core::failure_of;

using core::printable;

}  // namespace orv::openapi
