#pragma once
// The management server's request handling.
#include <pybind11/pybind11.h>

namespace orv::management {

namespace py = pybind11;

// MGMTHandler.handle(self).
void handle(py::object self);

}  // namespace orv::management
