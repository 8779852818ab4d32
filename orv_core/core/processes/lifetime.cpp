#include "orv_core/core/processes/lifetime.hpp"

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#if defined(__linux__)
#include <sys/prctl.h>
#elif defined(__FreeBSD__)
#include <sys/procctl.h>
#endif

#include "orv_core/core/processes/process.hpp"

namespace orv::core {

namespace {

// The pidfds a stop ends, each slot holding a descriptor plus one (0: free),
// so that the table starts empty without a constructor. Lock-free: a
// signal handler reads it while threads fill and free slots. More than the
// children any host's processors allow (workers are bounded by twice the
// processors, waiting and at work).
constexpr size_t kSlots = 4096;
std::atomic<int> slots[kSlots];
static_assert(std::atomic<int>::is_always_lock_free);

std::atomic<bool> ending{false};
std::atomic<int> starting{0};  // threads between ChildStart and their child's ChildPidfd

// Who set the handler (its children are the ones in the table) and its grace.
std::atomic<pid_t> handler_owner{0};
std::atomic<long> handler_grace_ms{0};
// The note of a stop and the process that set it (core/processes/lifetime.hpp).
std::atomic<StopNote> stop_note{nullptr};
std::atomic<pid_t> note_owner{0};

void track(int fd) {
    if (fd < 0) return;
    for (auto& slot : slots) {
        int free = 0;
        if (slot.compare_exchange_strong(free, fd + 1)) return;
    }
    // A full table: this process is not ended by a stop, only by its own end.
}

void untrack(int fd) {
    if (fd < 0) return;
    for (auto& slot : slots) {
        int held = fd + 1;
        if (slot.compare_exchange_strong(held, 0)) return;
    }
}

void signal_all(int sig) {
    for (auto& slot : slots)
        if (int fd = slot.load() - 1; fd >= 0) signal_pidfd(fd, sig);
}

long now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Waits until no child is being started, or until the deadline.
void wait_for_starts(long until_ms) {
    while (starting.load() > 0 && now_ms() < until_ms) {
        timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
}

// True once every tracked process has ended (its pidfd is readable), false
// at the deadline.
bool wait_all(long until_ms) {
    for (;;) {
        bool all_ended = true;
        for (auto& slot : slots) {
            int fd = slot.load() - 1;
            if (fd < 0) continue;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) == 0) {
                all_ended = false;
                break;
            }
        }
        if (all_ended) return true;
        if (now_ms() >= until_ms) return false;
        timespec pause{0, 5 * 1000000};
        ::nanosleep(&pause, nullptr);
    }
}

// SIGTERM and SIGINT: the signals that stop the service.
sigset_t stop_signals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    return stop;
}

void on_stop_signal(int sig) {
    const int saved = errno;
    const pid_t self = ::getpid();
    if (self == handler_owner.load()) {
        const long grace_ms = handler_grace_ms.load();
        const long graces_end = now_ms() + 2 * grace_ms;  // SIGTERM's, then SIGKILL's
        end_children(static_cast<double>(grace_ms) / 1000);
        // Taken, so that a second stop signal (SIGINT after SIGTERM) finds none.
        if (self == note_owner.load())
            if (StopNote note = stop_note.exchange(nullptr)) note(graces_end - now_ms());
    }
    // The signal's own action, taken once this handler returns (the signal
    // is blocked while it runs).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
    errno = saved;
}

}  // namespace

void end_with_parent(pid_t parent) {
#if defined(__linux__)
    prctl(PR_SET_PDEATHSIG, SIGTERM);
#elif defined(__FreeBSD__)
    int sig = SIGTERM;
    procctl(P_PID, 0, PROC_PDEATHSIG_CTL, &sig);
#endif
    // The parent may have ended between the fork and the request above.
    if (getppid() != parent) {
        raise(SIGTERM);
        _exit(1);
    }
}

ChildPidfd::ChildPidfd(UniqueFd pidfd) : fd_(std::move(pidfd)) {
    track(fd_.get());
    // Started while a stop began: it ends with the rest.
    if (fd_ && ending.load()) signal_pidfd(fd_.get(), SIGKILL);
}

ChildPidfd ChildPidfd::of(pid_t pid) { return ChildPidfd(pidfd_open(pid)); }

ChildPidfd::ChildPidfd(ChildPidfd&& other) noexcept : fd_(std::move(other.fd_)) {}

ChildPidfd& ChildPidfd::operator=(ChildPidfd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::move(other.fd_);
    }
    return *this;
}

void ChildPidfd::reset() {
    // Out of the table before the number can name another descriptor.
    untrack(fd_.get());
    fd_.reset();
}

ChildStart::ChildStart() {
    starting.fetch_add(1);
    if (ending.load()) {
        starting.fetch_sub(1);
        throw Stopping();
    }
}

ChildStart::~ChildStart() { starting.fetch_sub(1); }

void ChildStart::in_child() {
    const sigset_t stop = stop_signals();
    ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

StopSignalsHeld::StopSignalsHeld() {
    const sigset_t stop = stop_signals();
    ::pthread_sigmask(SIG_BLOCK, &stop, &previous_);
}

void StopSignalsHeld::let_go() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void forget_children() {
    for (auto& slot : slots) slot.store(0);
    // The starts under way when this process was forked are its parent's
    // threads', which do not run here, and a stop its parent began is not
    // this process's.
    starting.store(0);
    ending.store(false);
}

bool children_ending() { return ending.load(); }

void set_stop_note(StopNote note) {
    note_owner.store(::getpid());
    stop_note.store(note);
}

void end_children(double grace_seconds) {
    ending.store(true);
    const long grace_ms = static_cast<long>(grace_seconds * 1000);
    wait_for_starts(now_ms() + grace_ms);
    signal_all(SIGTERM);
    // A stopped child acts on the SIGTERM once it runs again, as a service
    // manager's stop does it.
    signal_all(SIGCONT);
    if (wait_all(now_ms() + grace_ms)) return;
    signal_all(SIGKILL);
    wait_all(now_ms() + grace_ms);
}

bool end_children_on(int sig, double grace_seconds) {
    handler_grace_ms.store(static_cast<long>(grace_seconds * 1000));
    handler_owner.store(::getpid());
    struct sigaction action {};
    action.sa_handler = &on_stop_signal;
    action.sa_flags = SA_RESTART;
    // One stop at a time: a second signal waits for the end of the first.
    action.sa_mask = stop_signals();
    return ::sigaction(sig, &action, nullptr) == 0;
}

}  // namespace orv::core
