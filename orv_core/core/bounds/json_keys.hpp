#pragma once
// The JSON flattener: every member name and leaf value of a parsed JSON value.
#include <pybind11/pybind11.h>

namespace orv::core {

namespace py = pybind11;

// Walks a parsed JSON value and appends member names to `keys_list` and
// values to `values_list` (both interpreter lists).
void get_keys_values(py::handle dict_or_list, py::list keys_list, py::list values_list);

}  // namespace orv::core
