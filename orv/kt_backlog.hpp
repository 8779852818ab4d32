#pragma once
// The training records on their way to KT, and the one sender thread that
// uploads them. While KT refuses a record, its sender retries it and the
// records of later cycles wait behind it, in the order taken from q_kt, for
// the same thread: an outage adds records, never threads. What waits is
// bounded by settings().kt_backlog_bytes; past it the oldest records are
// dropped and counted in one message. The thread ends once nothing waits.
//
// Only the main loop's thread and the sender thread touch it, both with the
// GIL held, which is all the locking it needs.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <deque>
#include <memory>

namespace orv::service {

namespace py = pybind11;

class KtBacklog {
public:
    // Appends `record` (a text) to what waits; returns how many of the
    // oldest waiting records were dropped to stay within the bound.
    size_t add(py::handle record);
    // Starts the sender thread when records wait and none runs: it takes
    // every waiting record as one batch for kt_sender (the name the main
    // program bound), then the records that waited meanwhile, until nothing
    // waits. `sender_args` are what kt_sender takes after the batch
    // (set_kt_data_uri, api_proxy, headers, cookie, log, debug); the batches
    // taken from now on get them. Throws what starting the thread throws;
    // the records go on waiting.
    void send(py::tuple sender_args);

private:
    struct State {
        std::deque<py::object> records;
        size_t bytes = 0;  // their sizes summed (record_bytes)
        bool sending = false;
        py::tuple sender_args;
    };
    static void run_sender(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace orv::service
