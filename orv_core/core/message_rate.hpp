#pragma once
// Messages that a client can cause as often as it connects (a refused
// connection, a request that is not JSON, a wrong key): each kind is written
// at most once per interval, and the lines held back meanwhile are counted
// and reported with the next line of the kind, so that a flood of clients
// cannot flush the log history while no failure goes unseen.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orv::core {

namespace py = pybind11;

// How often one kind of a server's per-connection failure messages is
// written at most (seconds).
inline constexpr double kFailureMessageInterval = 1.0;

// One kind of message, written at most once per interval.
class MessageRate {
public:
    explicit MessageRate(double interval_seconds) : interval_(interval_seconds) {}

    // A message of the kind comes at `now` (seconds on the monotonic clock):
    // when it may be written, the number of messages held back since the
    // last one written; nothing when it is held back too (it is counted).
    std::optional<size_t> admit(double now);

private:
    double interval_;
    std::optional<double> last_written_;
    size_t held_back_ = 0;
};

// `text` followed by the count of lines of its kind held back before it, when
// there were any: "... (held back since the last message of this kind: 12)".
std::string with_held_back(std::string text, size_t held_back);

// Logs (core::log_msg) a failure message that a client of `server` causes on
// its connection, within the rate of its kind for that server: `kind` is the
// message's template, `text` builds the message and runs only when it is
// written. Takes the GIL itself.
void log_connection_failure(py::handle server, py::handle log, std::string_view level, std::string_view category,
                            std::string_view kind, const std::function<std::string()>& text);

}  // namespace orv::core
