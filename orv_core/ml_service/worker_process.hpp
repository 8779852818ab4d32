#pragma once
// One analysis worker: a fresh child process of the service that runs the
// worker body once, the queue its reply comes back on, and the means to wait
// for its end against a deadline and to stop it.
//
// The service forks the worker itself rather than through the interpreter's
// Process.start(): Process.start() polls, and so may reap, every child it has
// started, from whichever thread starts one. A handler whose worker another
// thread had reaped saw no exit code and spent its checks in moments. Here a
// worker is reaped only by its own handler (or, once given up, by the next
// start). The child still goes through the interpreter's after-fork handling
// of a multiprocessing child (manager connections, queues, finalizers).
#include <pybind11/pybind11.h>

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>

namespace orv::ml_service {

namespace py = pybind11;

// The worker result queue. What the worker puts goes to an anonymous file, so
// a put never waits for a reader and the worker ends at once, whatever the
// size of its reply.
class ReplyQueue {
public:
    ReplyQueue();
    ~ReplyQueue();
    ReplyQueue(const ReplyQueue&) = delete;
    ReplyQueue& operator=(const ReplyQueue&) = delete;

    // In the worker: appends one item (bytes as they are, anything else pickled).
    void put(py::handle item);
    // In the handler, after the worker's end: the first item put, or None.
    py::object first() const;

private:
    int fd_;
};

// The body a worker runs: ai_processing, unless a test has put another in
// its place (the seam of the analysis server's tests).
py::object worker_body();
// None puts ai_processing back.
void replace_worker_body(py::object body);

class WorkerProcess {
public:
    using Clock = std::chrono::steady_clock;

    // Forks a worker that runs body(q, *args) with its own new ReplyQueue q.
    // Throws the interpreter's OSError when the process cannot be made.
    WorkerProcess(py::handle body, py::tuple args);
    // A worker that has not been reaped (terminated, or given up on an error)
    // is reaped by a later start once it has ended.
    ~WorkerProcess();
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    // Waits, without the GIL, until the worker has ended or `deadline` has
    // passed. Its exit code when it has ended (negative: the signal that
    // killed it, as the interpreter reports it), nothing at the deadline.
    std::optional<int> wait_until(Clock::time_point deadline);
    // Sends SIGTERM; harmless when the worker has already ended.
    void terminate();
    // The first item the worker put on its queue, or None.
    py::object reply() const { return queue_->first(); }

private:
    std::shared_ptr<ReplyQueue> queue_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> exit_code_;
};

}  // namespace orv::ml_service
