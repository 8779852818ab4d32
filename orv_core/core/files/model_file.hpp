#pragma once
// Model files: gzip-compressed objects in the interpreter's pickle format.
#include <pybind11/pybind11.h>

#include <string>

namespace orv::core {

namespace py = pybind11;

// The decompressed content of a gzip file (all members). Throws
// std::runtime_error with the interpreter-style error text.
std::string read_gzip_file(const std::string& path);

// The object the file holds, or False after a logged failure.
py::object load(py::handle fname, py::handle log);

}  // namespace orv::core
