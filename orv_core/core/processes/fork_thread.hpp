#pragma once
// The thread from which a process forks its long-lived copies of itself (the
// analysis workers' templates).
//
// A forked child allocates, all its life, in the allocator arena (glibc's
// malloc) of the thread that forked it, and copies each page of that arena it
// writes. Once a process shares its arenas among the threads it makes
// (large_blocks.hpp), a new thread is given the main arena or another one in
// turn. The main arena holds what the start-up keeps (modules, models) with
// small free places left between, all over it: a child's allocations fall
// into those, a page each, and every worker forked from such a template
// copied some 2 MB more of it than from a younger arena. The fork thread
// takes an arena before the arenas are shared, so that the children it forks
// allocate where only requests have come and gone.
#include <functional>

namespace orv::core {

// Starts the fork thread, once a process (a daemon thread of the
// interpreter), and returns once it holds its arena; without one when no
// thread can be started. Called before the process shares its arenas. GIL
// held; let go while the thread starts.
void start_fork_thread();

// Runs `job` on the fork thread, which takes the GIL for it, and returns when
// it has; what it throws is thrown here. A job that forks goes on in the
// child on the fork thread, the child's only thread. Without a fork thread,
// `job` runs in the calling thread. GIL held; let go while the job runs, so
// that other threads may run meanwhile.
void on_fork_thread(const std::function<void()>& job);

}  // namespace orv::core
