#pragma once
// The shared state the core module creates at import: the analysis
// semaphore, the manager with its namespace and the two queues. (The
// protocol's constants it exports beside them are in core/bounds/protocol.hpp.)
#include <pybind11/pybind11.h>

#include "orv_core/core/processes/lifetime.hpp"

namespace orv::core {

namespace py = pybind11;

// The interpreter objects shared by every thread and process of the service.
// Created once per process at the module's first import; never destroyed
// (the interpreter's own shutdown stops the manager).
// The service calls the manager's objects through core/state/shared_calls.hpp,
// whose waits for the manager are bounded.
struct SharedState {
    long cpu_count = 0;
    py::object ai_semaphore, manager, ns, q_kt, q_ec;
    ChildPidfd manager_process;  // ended by a stop of this process
    bool ready = false;
};

SharedState& shared();

// Runs the start-up on the module, or re-exports the objects when this process
// already ran it (a second import must not start a second manager).
void start_up(py::module_& m);

}  // namespace orv::core
