#pragma once
// Messages that a client can cause as often as it connects (a refused
// connection, a request that is not JSON, a wrong key, a zone that cannot be
// decoded, an address that is no address): each kind is written at most
// once per interval, and the lines held back meanwhile are counted and
// reported, with the next line of the kind or, when none comes, on a line of
// their own once the interval has passed, so that a flood of clients cannot
// flush the log history while no failure goes unseen.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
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

    // The count held back, once the interval after the last line written has
    // passed and the kind has come to rest (nothing held back for a quarter
    // of the interval: while messages keep coming, the next one written
    // carries the count): it is then taken, and the line that reports it
    // counts as the kind's line. Nothing otherwise.
    std::optional<size_t> overdue(double now);

private:
    double interval_;
    std::optional<double> last_written_;
    double last_held_ = 0;
    size_t held_back_ = 0;
};

// `text` followed by the count of lines of its kind held back before it, when
// there were any: "... (held back since the last message of this kind: 12)".
std::string with_held_back(std::string text, size_t held_back);

// The line that reports a count held back on its own: the kind's template
// with "..." for its placeholders, then "(12 held back since the last
// message of this kind)".
std::string held_back_line(std::string_view kind, size_t held_back);

// Logs (core::log_msg) a failure message that a client of `server` causes on
// its connection, within the rate of its kind for that server: `kind` is the
// message's template, `text` builds the message and runs only when it is
// written. Takes the GIL itself.
void log_connection_failure(py::handle server, py::handle log, std::string_view level, std::string_view category,
                            std::string_view kind, const std::function<std::string()>& text);

// The logger `server` was made with: write_overdue_failures writes the
// counts of the shared rates with it. GIL held.
void keep_failure_log(py::handle server, py::handle log);

// Writes the held-back count of each of `server`'s kinds whose interval has
// passed (held_back_line, with the level, category and logger of the kind's
// last message), and those of the shared rates (with the server's logger).
// The servers call it from their serve loop, at least twice a second. GIL
// held.
void write_overdue_failures(py::handle server);

// Marks the calling thread, for the object's lifetime, as working for a
// client of `server` (its handler, or a thread the handler started for the
// request): the failure lines log_client_failure writes meanwhile are bounded
// by that server's rates. Scopes nest; the server outlives the scope.
class ServingClient {
public:
    explicit ServingClient(py::handle server);
    ~ServingClient();
    ServingClient(const ServingClient&) = delete;
    ServingClient& operator=(const ServingClient&) = delete;

private:
    PyObject* previous_;
};

// Makes the rates that the service's processes share, for the failure lines
// of the analysis workers: each kind at most once per interval over all of
// them. Called once by the core module's start-up, before any child is
// forked.
void make_shared_failure_rates();

// Marks this process as working for one client's request for the rest of
// its life (an analysis worker, forked for one request): the failure lines
// log_client_failure writes in it are bounded by the shared rates.
void serve_one_client_in_this_process();

// A failure line that the request being served causes: within the rate of
// its kind on a thread marked by ServingClient (as log_connection_failure)
// or in a process marked by serve_one_client_in_this_process (the shared
// rates; their counts held back are written by write_overdue_failures),
// otherwise written as log_msg writes it (a routine called on its own).
// Takes the GIL itself.
void log_client_failure(py::handle log, std::string_view level, std::string_view category, std::string_view kind,
                        const std::function<std::string()>& text);
// The same for the template `tmpl` filled with `args` (core::fmt).
void log_client_failure(py::handle log, std::string_view level, std::string_view category, std::string_view tmpl,
                        std::initializer_list<std::string_view> args);

}  // namespace orv::core
