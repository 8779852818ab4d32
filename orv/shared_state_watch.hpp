#pragma once
// The watch of the shared state: the manager process that holds ns and the
// two queues, through which the analysis workers, the event collector and
// the main loop exchange. It cannot be made again inside a running service:
// once it has ended, every analysis fails and every training record and
// event is lost. A manager that no longer answers (stopped, swapped out,
// wedged) is as lost: every call into it would wait without end, and any
// answer it gives later may belong to a call already given up. So its end,
// or the watch's own call left unanswered for the limit (shared_state_timeout,
// see core/state/shared_calls.hpp; a call that moves a large table may take longer
// without being one), is logged as fatal, every call into the shared
// state fails from then on, and the service has itself started again: the
// self-restart and, should the process outlive the service manager's
// restart (or the restart fail), its end with status 1, for the service
// manager to start it again. Once per process.
#include <string>

#include "orv/service.hpp"

namespace orv::service {

// The exit code of a process (a multiprocessing process object) whose
// sentinel has become readable, as text. The sentinel closes as the process
// closes its descriptors on its way out, a moment before it can be reaped:
// the code is waited for a little, and is "unknown" past that. GIL held.
std::string ended_exit_code(py::handle process);

// Starts the watch on a thread of its own that waits for the manager
// process's end, and asks the manager about once a second (more often for a
// limit under 4 s) for an answer within the limit. Call before any child
// process is started: they inherit the signal of the loss. The thread never
// holds the process: it is a daemon.
void watch_shared_state(Service& s);

}  // namespace orv::service
