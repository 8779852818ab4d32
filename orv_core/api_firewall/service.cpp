/*
 * Checks the firewall service's status through the host commands and restarts the service when
 * that status is not 0, logging every failure instead of raising it.
 */
#include "orv_core/api_firewall/service.hpp"

#include <string>

#include "orv_core/core/host/host_commands.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/state/log.hpp"

namespace orv::api_firewall {

void start_qaf(py::handle log) {
    auto error = core::failure_of([&] {
        int status = core::api_firewall_status();
        // Status 0 is taken as running: nothing is logged and nothing restarted.
        if (status == 0) return;
        core::log_msg(log, "error", "openapi",
                      core::fmt("Quelvar API Firewall not running (service status: {})", {std::to_string(status)}));
        // The restart's own failure is caught and logged here, so the outer handler never reports
        // it as a failed status query.
        if (auto restart_error = core::failure_of(core::restart_api_firewall))
            core::log_msg(log, "error", "openapi",
                          core::fmt("An error occurred while Quelvar API Firewall restarting: {}", {*restart_error}));
    });
    if (error)
        core::log_msg(log, "error", "openapi",
                      core::fmt("An error occurred while receiving the status of Quelvar API Firewall: {}", {*error}));
}

}  // namespace orv::api_firewall
