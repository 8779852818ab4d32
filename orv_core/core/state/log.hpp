#pragma once
// The service's one logging routine: writes a message through the logger it
// is handed and queues its event record on q_ec.
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace orv::core {

namespace py = pybind11;

// The most a message shows of its description, whoever built it: a bound
// past every message of the service, whose peer texts are shortened where
// the message is built; this one only keeps a caller's mistake from costing
// the log its history.
inline constexpr size_t kMaxMessageChars = 16000;

// As exported: any values; never raises except when printing the failure line.
// A text description is written and queued as core::masked shows it, and at
// most kMaxMessageChars characters of it (then its length).
void log_processing(py::handle log, py::handle level, py::handle category, py::handle description);

// For C++ callers: takes the GIL itself, so it may be called with it released.
// `max_chars` replaces kMaxMessageChars for a message that reports what a
// reader received and admitted within its own bound, and shows it whole.
void log_msg(py::handle log, std::string_view level, std::string_view category,
             std::string_view description, size_t max_chars = kMaxMessageChars);

// Fills the "{}" placeholders of a message template in order.
std::string fmt(std::string_view tmpl, std::initializer_list<std::string_view> args);

}  // namespace orv::core
