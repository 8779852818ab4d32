#pragma once
// The last cleaning of a zone's items before they are vectorized.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

namespace orv::normalization {

namespace py = pybind11;

// In the zones "args" and "body", every item that is not made of digits
// alone gets each "+" as a space and each white-space run as one space; in
// place. Other zones are left as they are.
void ai_data_normalization(std::vector<std::string>& data_list, std::string_view z);

// The exported form on an interpreter sequence (GIL held): returns
// `data_list`, or the copy taken at entry after a general error.
py::object ai_data_normalization(py::handle data_list, py::handle z, py::handle log, py::handle debug);

}  // namespace orv::normalization
