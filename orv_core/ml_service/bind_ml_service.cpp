#include "orv_core/binders.hpp"
#include "orv_core/core/connection.hpp"
#include "orv_core/core/connection_threads.hpp"
#include "orv_core/core/interp/classes.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/protocol.hpp"
#include "orv_core/ml_service/handler.hpp"
#include "orv_core/ml_service/worker_pool.hpp"

namespace orv {

namespace {

// The worker result queue's type, registered but not among the module's names.
void bind_reply_queue(py::module_& m) {
    py::class_<ml_service::ReplyQueue, std::shared_ptr<ml_service::ReplyQueue>>(
        m, "WorkerReplyQueue", "The result queue of one analysis worker.")
        .def("put", &ml_service::ReplyQueue::put, py::arg("obj"), "Puts one item; never waits.")
        .inc_ref();  // the type lives on without the module's reference
    py::delattr(m, "WorkerReplyQueue");
}

// What the analysis server's tests replace: the body its workers run (among
// the core's seams).
void bind_seams(py::module_& m) {
    py::module_ seams = m.attr("_seams");
    seams.def("replace_analysis_worker", &ml_service::replace_worker_body, py::arg("body"),
              "Runs body(q, jdata, ...) in each analysis worker in place of ai_processing; None restores it.");
}

}  // namespace

void bind_ml_service(py::module_& m) {
    bind_reply_queue(m);
    bind_seams(m);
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
        core::interp::socketserver_tcp_server.get().attr("__init__")(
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
    // Closing never waits on a client: connections still waiting on theirs
    // are woken first, then the server closes as its bases close it.
    py::setattr(server, "server_close",
                py::cpp_function(
                    [](py::object self) {
                        core::close_server(self, [&] {
                            core::stop_connection_threads(self);
                            ml_service::close_worker_pool(self);
                        });
                    },
                    py::is_method(server), py::name("server_close")));
    // Connection threads that outlive their connection (see core/connection_threads).
    py::setattr(server, "process_request",
                py::cpp_function(&core::process_request, py::is_method(server), py::name("process_request"),
                                 py::arg("request"), py::arg("client_address")));
    m.attr("MLServer") = server;
}

}  // namespace orv
