#pragma once
// The api_firewall service of the host's service manager: its restart and the
// watchdog that restarts it when it is not running.
#include <pybind11/pybind11.h>

namespace orv::api_firewall {

namespace py = pybind11;

// "service api_firewall restart", both outputs discarded, waited for without
// a time limit; its exit status is not looked at. Throws
// core::CommandError when the command cannot be started.
void restart_api_firewall();

// The watchdog: asks the service manager for the service's status and
// restarts it when that is not 0. Logs its failures; raises nothing.
void start_qaf(py::handle log);

}  // namespace orv::api_firewall
