#pragma once
// The training records on their way to KT, and the sender threads that
// upload them (thread name "kt_sender"): up to settings().kt_senders work at
// once, each taking the next waiting record, one request per attempt, so
// that delivery keeps pace with records while KT takes its time to answer.
// A record KT refuses waits 30 s for its next attempt without holding a
// sender, so the records behind it go on. When KT's last attempts all failed
// (as many in a row as there may be senders: KT is refusing everything, or
// cannot be reached), each sender pauses 30 s after its own failure, so that
// an outage costs KT a few requests a minute and adds records, never
// threads. What waits is bounded by settings().kt_backlog_bytes; past it the
// oldest records are dropped (refused ones first) and counted in one message.
// A sender ends when nothing is left for it; the last one waits for the
// refused records' next attempts.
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

class KtBacklog {
public:
    // Appends `record` (a text) to what waits; returns how many of the
    // oldest waiting records were dropped to stay within the bound.
    size_t add(py::handle record);
    // Starts sender threads for what waits, up to the bound, and has every
    // later attempt go to `target` (the main loop's endpoint and maps, the
    // same in every cycle) and log through `log`. Throws what starting a
    // thread throws; the records go on waiting.
    void send(exchange::KtTarget target, py::handle log);

private:
    struct Refused {
        exchange::KtUpload upload;
        size_t bytes;
        double due;  // monotonic seconds of its next attempt
    };
    struct State {
        std::deque<py::object> records;  // not yet attempted, oldest first
        std::deque<Refused> refused;     // refused, in the order of their next attempts
        size_t bytes = 0;                // the sizes of both (record_bytes)
        int senders = 0;
        int failures_in_a_row = 0;       // attempts that were not accepted, since the last that was
        std::optional<exchange::KtTarget> target;
        py::object log;
    };
    struct Job;
    static std::optional<Job> next_job(State& st);
    static void run_sender(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace orv::service
