#pragma once
// The training records on their way to KT, and the sender threads that
// upload them (thread name "kt_sender"), each taking the next waiting
// record, one request per attempt. Their number follows what waits: one for
// every kRecordsPerSender records whose turn has come, up to
// settings().kt_senders, so that delivery keeps pace with the records
// however long KT takes to answer one; a sender ends when nothing is left
// for it. What an attempt makes of its record, what its line says, and how
// long its sender pauses are exchange/kt_policy's (KtCarrier::Backlog): a
// record KT refuses waits 30 s for its next attempt without holding a
// sender, so the records behind it go on; a record whose attempt could not
// reach KT is kept for another attempt 5 s later (an outage costs no
// records), and given up at the fifth such failure while KT takes others.
//
// While KT is down (kt_policy's KtLink: the last attempts all failed, as
// many in a row as senders run), the senders end but one, which tries a
// record not yet attempted first and pauses as the policy says: an outage
// costs KT one request every 30 s (or 5 s) and adds records, never threads.
// The first accepted attempt ends it, and senders start as what waits calls
// for. What waits is bounded by settings().kt_backlog_bytes; past it the
// oldest records are dropped (refused ones first, then those KT could not
// be reached with) and counted in one message.
//
// Only the main loop's thread and the sender threads touch it, all with the
// GIL held, which is all the locking it needs.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

#include "orv_core/exchange/kt_sender.hpp"

namespace orv::service {

namespace py = pybind11;

// Records waiting per sender: a sender delivers them within 2 s of their
// turn from a KT that answers in 0.25 s.
inline constexpr size_t kRecordsPerSender = 8;

class KtBacklog {
public:
    // Appends `record` (a text) to what waits; returns how many of the
    // oldest waiting records were dropped to stay within the bound.
    size_t add(py::handle record);
    // Starts sender threads for what waits, as many as it calls for, and has
    // every later attempt go to `target` (the main loop's endpoint and maps,
    // the same in every cycle) and log through `log`. Throws what starting a
    // thread throws; the records go on waiting.
    void send(exchange::KtTarget target, py::handle log);
    // The records given up since the last call.
    size_t take_given_up();

private:
    // A record attempted before, waiting for its next attempt.
    struct Retry {
        exchange::KtUpload upload;
        size_t bytes;
        double due;  // monotonic seconds of its next attempt
    };
    struct State {
        std::deque<py::object> records;  // not yet attempted, oldest first
        std::deque<Retry> refused;       // refused, in the order of their next attempts
        std::deque<Retry> unreached;     // KT could not be reached, in the order of their next attempts
        size_t bytes = 0;                // the sizes of all three (record_bytes)
        size_t in_attempt = 0;           // records taken by a sender, not yet accepted or dropped
        int senders = 0;
        exchange::KtLink link;           // what the attempts say about KT
        size_t given_up = 0;             // since take_given_up
        std::optional<exchange::KtTarget> target;
        py::object log;
    };
    struct Job;
    static std::optional<Job> next_job(State& st);
    static void retry(State& st, std::deque<Retry>& queue, exchange::KtUpload upload, size_t bytes, double wait);
    static bool down(const State& st);
    static int wanted(const State& st);
    static void start_senders(const std::shared_ptr<State>& state);
    static void run_sender(const std::shared_ptr<State>& state);
    static void count_held(const State& st);

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The records not yet accepted by KT nor dropped, in the backlog and in
// attempts. Async-signal-safe: a stop reads it in its signal handler.
size_t kt_records_held();
// The records given up since the start, after attempts (not those dropped
// past the bound). Async-signal-safe.
size_t kt_records_given_up();

}  // namespace orv::service
