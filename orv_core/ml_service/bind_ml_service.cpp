#include "orv_core/binders.hpp"
#include "orv_core/core/pyclass.hpp"
#include "orv_core/core/state.hpp"
#include "orv_core/ml_service/handler.hpp"

namespace orv {

void bind_ml_service(py::module_& m) {
    py::object handler = core::make_class("MLHandler", core::request_handler_bases());
    py::setattr(handler, "handle",
                py::cpp_function(&ml_service::handle, py::is_method(handler), py::name("handle"),
                                
                                 "Reads one analysis request from the connection and writes one reply."));
    m.attr("MLHandler") = handler;

    py::object server = core::make_class("MLServer", core::threading_tcp_server_bases());
    server.attr("timeout") = core::kAiResponseTimeout;
    server.attr("allow_reuse_address") = true;
    server.attr("request_queue_size") = 1024;
    auto init = [](py::object self, py::object is_predicting, py::object models_vh, py::object rf,
                   py::object vect, py::object mlvh_list, py::object key, py::object set_kt_data_uri,
                   py::object sys_proxy, py::object api_proxy, py::object headers,
                   py::object ml_server_host, py::object ml_server_port, py::object req_tmp_dir,
                   py::object log, py::object debug, py::object handler_class) {
        self.attr("is_predicting") = is_predicting;
        self.attr("models_vh") = models_vh;
        self.attr("rf") = rf;
        self.attr("vect") = vect;
        self.attr("mlvh_list") = mlvh_list;
        self.attr("key") = key;
        self.attr("set_kt_data_uri") = set_kt_data_uri;
        self.attr("sys_proxy") = sys_proxy;
        self.attr("api_proxy") = api_proxy;
        self.attr("headers") = headers;
        self.attr("req_tmp_dir") = req_tmp_dir;
        self.attr("log") = log;
        self.attr("debug") = debug;
        py::module_::import("socketserver").attr("TCPServer").attr("__init__")(
            self, py::make_tuple(ml_server_host, ml_server_port), handler_class);
    };
    // Named apart: pybind11 treats a function named __init__ as a constructor of
    // its own classes.
    py::setattr(server, "__init__",
                py::cpp_function(init, py::is_method(server), py::name("__init_server__"),
                                 py::arg("is_predicting"), py::arg("models_vh"), py::arg("rf"),
                                 py::arg("vect"), py::arg("mlvh_list"), py::arg("key"),
                                 py::arg("set_kt_data_uri"), py::arg("sys_proxy"),
                                 py::arg("api_proxy"), py::arg("headers"),
                                 py::arg("ml_server_host"), py::arg("ml_server_port"),
                                 py::arg("req_tmp_dir"), py::arg("log"), py::arg("debug"),
                                 py::arg("handler_class") = handler));
    m.attr("MLServer") = server;
}

}  // namespace orv
