#pragma once
// Child processes that must not outlive the service: the manager's server
// process, the event collector, the analysis server's templates and workers.
// Whatever ends the service (a signal, a crash, a kill), the kernel or the
// service's own stop ends them too.
#include <signal.h>
#include <sys/types.h>

#include <stdexcept>

#include "orv_core/core/processes/unique_fd.hpp"

namespace orv::core {

// Called first thing in a freshly forked child: asks the kernel to send the
// child SIGTERM when its parent ends. `parent` is the pid of the forking
// process, read before the fork; when it has already ended, the child ends at
// once. On Linux the parent is the forking thread, so fork from a thread that
// lives as long as the process (the main thread) or as long as the child is
// of use (a handler thread that waits for its worker).
void end_with_parent(pid_t parent);

// The pidfd of a process that a stop of this process ends (end_children),
// known to the stop while it is held. Children and grandchildren alike: a
// pidfd reaches any process, and the stop only signals them and waits for
// their end, never reaps them.
class ChildPidfd {
public:
    ChildPidfd() = default;
    explicit ChildPidfd(UniqueFd pidfd);
    // The pidfd of `pid` (empty, errno set, when it cannot be had).
    static ChildPidfd of(pid_t pid);
    ChildPidfd(ChildPidfd&& other) noexcept;
    ChildPidfd& operator=(ChildPidfd&& other) noexcept;
    ChildPidfd(const ChildPidfd&) = delete;
    ChildPidfd& operator=(const ChildPidfd&) = delete;
    ~ChildPidfd() { reset(); }

    int get() const { return fd_.get(); }
    explicit operator bool() const { return static_cast<bool>(fd_); }
    void reset();

private:
    UniqueFd fd_;
};

// Holds the stop signals (SIGTERM, SIGINT) back in the calling thread while
// it lives: in a process of one thread, a stop that comes while a child is
// forked and its pidfd taken then finds the pidfd held. A child forked
// meanwhile starts with them held, and lets them go first thing.
class StopSignalsHeld {
public:
    StopSignalsHeld();
    ~StopSignalsHeld() { let_go(); }
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;
    void let_go();

private:
    sigset_t previous_;
};

// Held by a thread while it starts a child that a stop ends, from before the
// fork until the child's ChildPidfd is held: a stop waits for the starts
// under way (within its grace) before it signals, and once it has begun no
// start begins. A child whose pidfd comes to be held after a stop began is
// killed at once. The stop signals are held back in the starting thread
// meanwhile, so that a stop is taken by another thread, which waits for this
// start, and never between the fork and the pidfd by the thread that would
// then wait for itself; the new child lets them go first thing (in_child).
class ChildStart {
public:
    // Throws Stopping once a stop has begun.
    ChildStart();
    ~ChildStart();
    ChildStart(const ChildStart&) = delete;
    ChildStart& operator=(const ChildStart&) = delete;
    // First thing in the child just forked: the stop signals are let go.
    static void in_child();

private:
    StopSignalsHeld held_;
};

struct Stopping : std::runtime_error {
    Stopping() : std::runtime_error("the service is stopping") {}
};

// In a child just forked: what its parent's stop would end, the starts its
// parent's threads had under way and a stop its parent began are not this
// process's. (The descriptors stay open: their owners close them.)
void forget_children();

// Sends SIGTERM to every process whose ChildPidfd is held, waits until all
// of them have ended or `grace_seconds` have passed, then sends SIGKILL to
// those still running and waits for them as long again. Safe in a signal
// handler: it only signals, polls and sleeps.
void end_children(double grace_seconds);

// True once end_children has begun in this process: the children it ends,
// end on purpose (a watch of one of them must not take its end for a fault).
bool children_ending();

// How long a stop waits for the children it has sent SIGTERM, and then for
// those it has killed: the service's own, and a template's for the workers
// it forked (shorter, so that a template is done before the service waits
// no longer for it).
inline constexpr double kServiceStopGrace = 5;
inline constexpr double kTemplateStopGrace = 2;

// `note` is called by the stop of end_children_on in the process that set
// it, once, after its children have ended and before the signal ends the
// process (null: nothing): it says what the stop loses. It is that
// process's alone: a child forked afterwards (a template with a stop of its
// own, a child that its parent's end signals) inherits it and never runs
// it. It gets the milliseconds left of the stop's graces (negative once
// they have passed) and runs in the signal handler, so it must be
// async-signal-safe.
using StopNote = void (*)(long ms_left);
void set_stop_note(StopNote note);

// From now on `sig` (SIGTERM, SIGINT) ends this process's children with
// end_children(grace_seconds), then the process itself, by the signal as
// its default action would. A child forked afterwards that still has the
// handler ends by the signal at once. Returns false, changing nothing, when
// the handler cannot be set.
bool end_children_on(int sig, double grace_seconds);

}  // namespace orv::core
