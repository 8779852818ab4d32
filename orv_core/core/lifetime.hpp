#pragma once
// Child processes that must not outlive the service: the manager's server
// process, the event collector. Whatever ends the service (a signal, a crash,
// a kill), the kernel then ends them too.
#include <sys/types.h>

namespace orv::core {

// Called first thing in a freshly forked child: asks the kernel to send the
// child SIGTERM when its parent ends. `parent` is the pid of the forking
// process, read before the fork; when it has already ended, the child ends at
// once. On Linux the parent is the forking thread, so fork from a thread that
// lives as long as the process (the main thread).
void end_with_parent(pid_t parent);

}  // namespace orv::core
