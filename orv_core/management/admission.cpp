#include "orv_core/management/admission.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "orv_core/core/clock.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/log.hpp"
#include "orv_core/core/message_rate.hpp"
#include "orv_core/core/per_server.hpp"
#include "orv_core/core/protocol.hpp"
#include "orv_core/core/settings.hpp"

namespace orv::management {

namespace {

// Refusals come as fast as a client can connect: they are logged at most
// once in this time, with their count.
constexpr double kRefusalLogInterval = 10;

struct Admission {
    std::shared_ptr<core::ByteBudget> budget;
    // Touched by the accept loop only.
    core::MessageRate refusals{kRefusalLogInterval};
};

core::PerServer<Admission>& admissions() {
    static auto* all = new core::PerServer<Admission>();  // never destroyed
    return *all;
}

// The share handed from the accept loop to the thread that serves the
// connection, for the thread's life.
thread_local std::shared_ptr<core::ByteShare> t_share;

void refuse(py::handle server, py::handle request, Admission& admission) {
    // The reply fits any socket's buffer: it is written without a wait, or
    // not at all.
    int fd = request.attr("fileno")().cast<int>();
    if (fd >= 0)
        (void)::send(fd, core::kDynErrResponse.data(), core::kDynErrResponse.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    server.attr("shutdown_request")(request);

    std::optional<size_t> held_back = admission.refusals.admit(core::monotonic_time());
    if (!held_back) return;
    std::string error = NoRoom("another connection", admission.budget->limit()).what();
    error += " (connections refused since the last message: " + std::to_string(*held_back + 1) + ")";
    core::log_msg(server.attr("log"), "error", "mgmt",
                  core::fmt("MGMT: an error occurred while receiving the request from Quelvar WAF: {}", {error}));
}

}  // namespace

NoRoom::NoRoom(const char* what_for, size_t limit)
    : std::runtime_error(std::string("no room for ") + what_for +
                         ": the management connections hold their limit of " + std::to_string(limit) + " bytes") {}

void make_budget(py::handle server) {
    const size_t limit = static_cast<size_t>(std::max(0LL, core::settings().mgmt_max_held_bytes));
    auto admission = std::make_shared<Admission>();
    admission->budget = core::ByteBudget::make(limit, limit / 100 * (100 - kWorkPercent),
                                               limit / 100 * (kWorkPercent - kGrowthPercent));
    if (!admissions().put_while_alive(server, admission)) admissions().put(server, admission);
}

void process_request(py::object server, py::object request, py::object client_address) {
    std::shared_ptr<Admission> admission = admissions().find(server);
    if (!admission) {  // made without its set-up: the threading server's way
        core::interp::socketserver_threading_mixin.get().attr("process_request")(server, request, client_address);
        return;
    }
    std::shared_ptr<core::ByteShare> share = admission->budget->take(kConnectionShare);
    if (!share) {
        refuse(server, request, *admission);
        return;
    }
    // As the threading server starts a connection's thread, with the share
    // handed to it.
    py::cpp_function target([server, request, client_address, share]() {
        struct Hand {
            explicit Hand(std::shared_ptr<core::ByteShare> s) { t_share = std::move(s); }
            ~Hand() { t_share.reset(); }
        } hand(share);
        server.attr("process_request_thread")(request, client_address);
    });
    py::object thread = core::interp::threading_thread(py::arg("target") = target);
    thread.attr("daemon") = server.attr("daemon_threads");
    if (server.attr("block_on_close").cast<bool>())
        server.attr("__dict__").attr("setdefault")("_threads", core::interp::socketserver_threads()).attr("append")(thread);
    thread.attr("start")();
}

std::shared_ptr<core::ByteShare> connection_share() {
    if (t_share) return t_share;
    static auto* unlimited = new std::shared_ptr<core::ByteBudget>(
        core::ByteBudget::make(std::numeric_limits<size_t>::max(), 0));  // never destroyed
    return (*unlimited)->take(0);
}

}  // namespace orv::management
