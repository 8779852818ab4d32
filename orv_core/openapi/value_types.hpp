#pragma once
// The walk that records the type of every member value of a parsed JSON
// value in a mapping.
#include <pybind11/pybind11.h>

namespace orv::openapi {

namespace py = pybind11;

// Records result_dict[member name] = type of its value for every object
// member, walking nested objects and lists first, and result_dict[item] =
// type of the item for every list item that is neither. Each level logs its
// own failure ("An error occurred in oa_get_value_type: {}") and ends; the
// enclosing level goes on. A container met again inside itself (a recursive
// schema behind references) is recorded but not walked again. Needs the GIL.
void oa_get_value_type(py::handle data, py::handle result_dict, py::handle log);

}  // namespace orv::openapi
