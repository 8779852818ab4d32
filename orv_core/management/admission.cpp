/*
 * Gives the management server its memory budget and admits each connection into it before a thread
 * serves it. make_budget must run when the server is made, since admit draws on the budget it
 * installs. The connection's share is captured by its thread's target and held by a ServingShare
 * while the server's per-request routine runs.
 */
#include "orv_core/management/admission.hpp"

#include <algorithm>
#include <memory>

#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/settings/settings.hpp"

namespace orv::management {

void make_budget(py::handle server) {
    // A negative mgmt_max_held_bytes is clamped to zero before the cast, instead of wrapping to a
    // huge size_t budget.
    core::AdmissionRules rules{static_cast<size_t>(std::max(0LL, core::settings().mgmt_max_held_bytes)),
                               kConnectionShare, "the management connections",
                               "MGMT: an error occurred while receiving the request from Quelvar WAF: {}", "mgmt",
                               kRequestsPercent, kLookupsPercent};
    rules.connections_percent = kConnectionsPercent;
    rules.descriptors_per_connection = kDescriptorsPerConnection;
    rules.descriptor_percent = kDescriptorPercent;
    core::make_admission(server, std::move(rules));
}

void process_request(py::object server, py::object request, py::object client_address) {
    std::shared_ptr<core::ByteShare> share = core::admit(server, request);
    if (!share) return;
    // As the threading server starts a connection's thread, with the share
    // handed to it.
    py::cpp_function target([server, request, client_address, share]() {
        core::ServingShare serving(share);
        server.attr("process_request_thread")(request, client_address);
    });
    py::object thread = core::interp::threading_thread(py::arg("target") = target);
    thread.attr("daemon") = server.attr("daemon_threads");
    // The thread is kept in the server's _threads, as the threading server keeps its own, so that
    // closing the server can join it.
    if (server.attr("block_on_close").cast<bool>())
        server.attr("__dict__").attr("setdefault")("_threads", core::interp::socketserver_threads()).attr("append")(thread);
    thread.attr("start")();
}

}  // namespace orv::management
