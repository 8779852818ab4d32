#pragma once
// Waiting for descriptors until a deadline: the one poll() loop of the
// service. The deadline is a point on the monotonic clock, so a wait cut
// short by a signal goes on with the time that is left (not the whole time
// again, which a steady stream of signals would stretch without end), and a
// change of the date moves nothing. Every other failure of the wait is
// reported, never taken for readiness or retried in a loop: what it means is
// the caller's to decide.
#include <poll.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>

namespace orv::core {

using SteadyClock = std::chrono::steady_clock;
// When a wait gives up; nothing: it waits as long as it takes.
using Deadline = std::optional<SteadyClock::time_point>;

// The point `seconds` from now, the span clamped as every time limit is
// (time_limit.hpp): a negative or NaN span is now.
SteadyClock::time_point deadline_after(double seconds);

enum class PollResult { Ready, TimedOut };

// The wait failed: poll() itself (errno other than EINTR), or a descriptor
// that is not open (EBADF). what() reads as the interpreter's OSError:
// "[Errno 9] Bad file descriptor".
struct PollError : std::runtime_error {
    explicit PollError(int error);
    int error;
};

// Waits until at least one of `fds` has an event (its revents set: POLLHUP
// and POLLERR count, for the caller's read or write to meet) or `deadline`
// has passed. A deadline already passed still looks once. Throws PollError.
// Blocks the calling thread: call it without the GIL.
PollResult poll_until(pollfd* fds, size_t count, Deadline deadline);
inline PollResult poll_until(pollfd& fd, Deadline deadline) { return poll_until(&fd, 1, deadline); }

}  // namespace orv::core
