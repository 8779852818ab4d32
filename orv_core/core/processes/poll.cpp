#include "orv_core/core/processes/poll.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/settings/time_limit.hpp"

namespace orv::core {

namespace {

// Milliseconds from now until `deadline`, rounded up (poll() must not wake
// before it), as poll() takes them; -1 without a deadline.
int timeout_ms(const Deadline& deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

}  // namespace

SteadyClock::time_point deadline_after(double seconds) { return SteadyClock::now() + time_limit_duration(seconds); }

PollError::PollError(int error) : std::runtime_error(py_errors::os_error(error)), error(error) {}

PollResult poll_until(pollfd* fds, size_t count, Deadline deadline) {
    for (;;) {
        int ms = timeout_ms(deadline);
        int rc = ::poll(fds, static_cast<nfds_t>(count), ms);
        if (rc > 0) {
            for (size_t i = 0; i < count; ++i)
                if (fds[i].revents & POLLNVAL) throw PollError(EBADF);
            return PollResult::Ready;
        }
        if (rc < 0 && errno != EINTR) throw PollError(errno);
        // Nothing yet: the deadline has passed, or poll() was interrupted, or
        // it slept its longest span (INT_MAX ms) short of a far deadline.
        if (rc == 0 && ms == 0) return PollResult::TimedOut;
    }
}

}  // namespace orv::core
