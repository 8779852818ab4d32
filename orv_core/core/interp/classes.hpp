#pragma once
// Building the module's interpreter-level classes (the socket servers and
// their handlers) from C++ functions.
#include <pybind11/pybind11.h>

#include <initializer_list>

namespace orv::core {

namespace py = pybind11;

// type(name, bases, {"__module__": "orv_core", "__qualname__": name}).
py::object make_class(const char* name, py::tuple bases);

// The threading TCP server bases, in this order.
py::tuple threading_tcp_server_bases();
// socketserver.BaseRequestHandler, as a one-element tuple.
py::tuple request_handler_bases();

}  // namespace orv::core
