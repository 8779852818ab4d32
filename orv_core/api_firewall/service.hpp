#pragma once
// The watchdog of the api_firewall service of the host's service manager:
// it restarts the service when it is not running.
#include <pybind11/pybind11.h>

namespace orv::api_firewall {

namespace py = pybind11;

// Asks the service manager for the service's status and restarts it when
// that is not 0. Logs its failures; raises nothing.
void start_qaf(py::handle log);

}  // namespace orv::api_firewall
