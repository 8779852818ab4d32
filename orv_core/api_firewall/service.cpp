#include "orv_core/api_firewall/service.hpp"

#include <string>

#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/log.hpp"
#include "orv_core/core/process.hpp"

namespace orv::api_firewall {

void restart_api_firewall() {
    core::run_command({"service", "api_firewall", "restart"}, core::Discard::StdoutAndStderr);
}

void start_qaf(py::handle log) {
    auto error = core::failure_of([&] {
        // Standard error of the query reaches the service's own.
        int status = core::run_command({"service", "api_firewall", "status"});
        if (status == 0) return;
        core::log_msg(log, "error", "openapi",
                      core::fmt("Quelvar API Firewall not running (service status: {})", {std::to_string(status)}));
        if (auto restart_error = core::failure_of(restart_api_firewall))
            core::log_msg(log, "error", "openapi",
                          core::fmt("An error occurred while Quelvar API Firewall restarting: {}", {*restart_error}));
    });
    if (error)
        core::log_msg(log, "error", "openapi",
                      core::fmt("An error occurred while receiving the status of Quelvar API Firewall: {}", {*error}));
}

}  // namespace orv::api_firewall
