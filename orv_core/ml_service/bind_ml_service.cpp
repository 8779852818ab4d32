/*
 * Registers the analysis server's Python names: a hidden result-queue type for the workers, a test
 * seam that replaces the worker body, the MLHandler class whose handle method is the native
 * request handler, and the MLServer class built from a server description. Each server's init
 * keeps a view of its attributes and then makes its admission budget. Connections are served on
 * their own threads, and the worker pool is closed before those threads are joined.
 */
#include <array>

#include "orv_core/binders.hpp"
#include "orv_core/core/bounds/protocol.hpp"
#include "orv_core/core/interp/classes.hpp"
#include "orv_core/core/server/server_class.hpp"
#include "orv_core/ml_service/handler.hpp"
#include "orv_core/ml_service/server_view.hpp"
#include "orv_core/ml_service/worker_pool.hpp"

namespace orv {

namespace {

// The worker result queue's type, registered but not among the module's names.
void bind_reply_queue(py::module_& m) {
    py::class_<ml_service::ReplyQueue, std::shared_ptr<ml_service::ReplyQueue>>(
        m, "WorkerReplyQueue", "The result queue of one analysis worker.")
        .def("put", &ml_service::ReplyQueue::put, py::arg("obj"), "Puts one item; never waits.")
        .inc_ref();  // the type lives on without the module's reference
    // Once the name is deleted, the registered type still serves the workers' queues, but module
    // users cannot reach it by name.
    py::delattr(m, "WorkerReplyQueue");
}

// What the analysis server's tests replace: the body its workers run (among
// the core's seams).
void bind_analysis_seams(py::module_& m) {
    // The _seams submodule must already exist on m; the attribute lookup throws otherwise.
    py::module_ seams = m.attr("_seams");
    seams.def("replace_analysis_worker", &ml_service::replace_worker_body, py::arg("body"),
              "Runs body(q, jdata, ...) in each analysis worker in place of ai_processing; None restores it.");
}

}  // namespace

void bind_ml_service(py::module_& m) {
    bind_reply_queue(m);
    bind_analysis_seams(m);
    py::object handler = core::make_class("MLHandler", core::request_handler_bases());
    py::setattr(handler, "handle",
                py::cpp_function(&ml_service::handle, py::is_method(handler), py::name("handle"),
                                
                                 "Reads one analysis request from the connection and writes one reply."));
    m.attr("MLHandler") = handler;

    core::ServerClass server;
    server.name = "MLServer";
    // allow_reuse_address lets a restarted server bind its port again at once.
    server.attributes = {{"timeout", py::int_(core::kAiResponseTimeout)},
                         {"allow_reuse_address", py::bool_(true)}};
    server.host_parameter = "ml_server_host";
    server.port_parameter = "ml_server_port";
    server.handler_class = handler;
    // Runs once for each server constructed: the attribute view is kept before the budget is made.
    server.on_init = [](py::handle self) {
        ml_service::keep_server_view(self);
        ml_service::make_budget(self);
    };
    server.connection_threads = true;
    server.before_join = &ml_service::close_worker_pool;
    m.attr("MLServer") = core::make_server_class(
        server, std::array{"is_predicting", "models_vh", "rf", "vect", "mlvh_list", "key", "set_kt_data_uri",
                           "sys_proxy", "api_proxy", "headers", "ml_server_host", "ml_server_port", "req_tmp_dir",
                           "log", "debug"});
}

}  // namespace orv
