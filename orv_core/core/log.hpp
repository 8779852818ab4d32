#pragma once
// The service's one logging routine: writes a message through the logger it
// is handed and queues its event record on q_ec.
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace orv::core {

namespace py = pybind11;

// As exported: any values; never raises except when printing the failure line.
// A text description is written and queued as core::masked shows it, and at
// most 16,000 characters of it (then its length).
void log_processing(py::handle log, py::handle level, py::handle category, py::handle description);

// For C++ callers: takes the GIL itself, so it may be called with it released.
void log_msg(py::handle log, std::string_view level, std::string_view category,
             std::string_view description);

// Fills the "{}" placeholders of a message template in order.
std::string fmt(std::string_view tmpl, std::initializer_list<std::string_view> args);

}  // namespace orv::core
