#pragma once
// main(): the service's start-up phases, then its endless main loop.
#include <pybind11/pybind11.h>

namespace orv::service {

namespace py = pybind11;

// Returns False when orv.conf cannot be read or when no firewall API URL is
// configured; otherwise it never returns. An error that escapes it is logged
// and ends the process with status 1, so that the service manager starts it
// again (its servers' threads would otherwise keep a process that no longer
// synchronizes anything looking alive).
py::object main();

}  // namespace orv::service
