#include "orv_core/core/interp/classes.hpp"

namespace orv::core {

py::object make_class(const char* name, py::tuple bases) {
    py::dict ns;
    ns["__module__"] = "orv_core";
    ns["__qualname__"] = name;
    return py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type)(name, bases, ns);
}

py::tuple threading_tcp_server_bases() {
    py::module_ ss = py::module_::import("socketserver");
    return py::make_tuple(ss.attr("ThreadingMixIn"), ss.attr("TCPServer"));
}

py::tuple request_handler_bases() {
    return py::make_tuple(py::module_::import("socketserver").attr("BaseRequestHandler"));
}

}  // namespace orv::core
