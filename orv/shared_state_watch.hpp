#pragma once
// The watch of the shared state: the manager process that holds ns and the
// two queues, through which the analysis workers, the event collector and
// the main loop exchange. It cannot be made again inside a running service:
// once it has ended, every analysis fails and every training record and
// event is lost. So its end is logged as fatal and the service has itself
// started again: the self-restart and, should the process outlive the
// service manager's restart (or the restart fail), its end with status 1,
// for the service manager to start it again. Once per process.
#include <string>

#include "orv/service.hpp"

namespace orv::service {

// The exit code of a process (a multiprocessing process object) whose
// sentinel has become readable, as text. The sentinel closes as the process
// closes its descriptors on its way out, a moment before it can be reaped:
// the code is waited for a little, and is "unknown" past that. GIL held.
std::string ended_exit_code(py::handle process);

// Starts the watch on a thread of its own that waits for the manager
// process's end. The thread never holds the process: it is a daemon.
void watch_shared_state(Service& s);

}  // namespace orv::service
