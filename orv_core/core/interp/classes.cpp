/*
 * Creates interpreter classes at run time by calling type directly, and supplies socketserver base
 * tuples taken from cached facilities.
 */
#include "orv_core/core/interp/classes.hpp"

#include "orv_core/core/interp/facilities.hpp"

namespace orv::core {

py::object make_class(const char* name, py::tuple bases) {
    py::dict ns;
    ns["__module__"] = "orv_core";
    ns["__qualname__"] = name;
    return py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type)(name, bases, ns);
}

py::tuple threading_tcp_server_bases() {
    // ThreadingMixIn comes first so that its process_request overrides TCPServer's in the method
    // resolution order.
    return py::make_tuple(interp::socketserver_threading_mixin.get(), interp::socketserver_tcp_server.get());
}

py::tuple request_handler_bases() { return py::make_tuple(interp::socketserver_base_request_handler.get()); }

}  // namespace orv::core
