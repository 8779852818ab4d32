#pragma once
// The analysis server's request handling: one analysis request read from the
// accepted connection, one reply written.
#include <pybind11/pybind11.h>

namespace orv::ml_service {

namespace py = pybind11;

// MLServer's set-up, before it binds: the budget its connections share (the
// settings' max_held_bytes; see core/server/admission.hpp).
void make_budget(py::handle server);

// MLHandler.handle(self).
void handle(py::object self);

}  // namespace orv::ml_service
