#pragma once
// One analysis worker as its handler sees it: a fresh child process that runs
// the worker body once, the queue its reply comes back on, and the means to
// wait for its end against a deadline and to stop it.
//
// No worker is a child the interpreter's process bookkeeping knows:
// Process.start() polls, and so may reap, every child it has started, from
// whichever thread starts one, and a handler whose worker another thread had
// reaped saw no exit code and spent its checks in moments. A worker is
// reaped only by whoever forked it, and its end is seen through a pidfd.
// Inside, a worker goes through the interpreter's own start of a
// multiprocessing child (after-fork handlers, finalizers, exit code).
#include <pybind11/pybind11.h>

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "orv_core/core/processes/lifetime.hpp"
#include "orv_core/core/processes/unique_fd.hpp"

namespace orv::ml_service {

namespace py = pybind11;

// The name a worker bears (as ps shows it) once it holds only its own.
inline constexpr const char* kWorkerName = "orv-worker";

// The worker result queue. What the worker puts goes to an anonymous file, so
// a put never waits for a reader and the worker ends at once, whatever the
// size of its reply.
class ReplyQueue {
public:
    ReplyQueue();                            // a new anonymous file
    explicit ReplyQueue(core::UniqueFd fd);  // takes over an open one

    // In the worker: appends one item (bytes as they are, anything else pickled).
    void put(py::handle item);
    // In the handler, after the worker's end: the first item put, or None.
    py::object first() const;
    int fd() const { return fd_.get(); }

private:
    core::UniqueFd fd_;
};

// The body a worker runs: ai_processing, unless a test has put another in
// its place (the seam of the analysis server's tests). Null when it is
// ai_processing.
py::object replaced_worker_body();
// None puts ai_processing back.
void replace_worker_body(py::object body);
// The body as a callable: the replacement, or ai_processing.
py::object worker_body();

class Worker {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~Worker() = default;

    // Waits, without the GIL, until the worker has ended or `deadline` has
    // passed. Its exit code when it has ended (negative: the signal that
    // ended it, as the interpreter reports it), nothing at the deadline.
    // Throws when the wait fails or the exit code is lost, and
    // core::SharedStateLost when the shared state is declared lost meanwhile
    // (the worker cannot finish without it): the worker has then failed, and
    // one that may still run has been sent SIGTERM.
    virtual std::optional<int> wait_until(Clock::time_point deadline) = 0;
    // Sends SIGTERM; harmless when the worker has already ended.
    virtual void terminate() = 0;
    // The first item the worker put on its queue, or None.
    virtual py::object reply() const = 0;
};

// A worker forked by its handler from the service at request time.
class ForkedWorker : public Worker {
public:
    // Forks a worker that runs body(q, *args) with its own new ReplyQueue q.
    // Throws the interpreter's OSError when the process cannot be made.
    ForkedWorker(py::handle body, py::tuple args);
    // A worker that has not been reaped (terminated, or given up on an error)
    // is reaped by reap_given_up_workers once it has ended.
    ~ForkedWorker() override;

    std::optional<int> wait_until(Clock::time_point deadline) override;
    void terminate() override;
    py::object reply() const override { return queue_->first(); }

private:
    std::shared_ptr<ReplyQueue> queue_;
    pid_t pid_ = -1;
    core::ChildPidfd pidfd_;  // a stop of the service ends it
    std::optional<int> exit_code_;
};

// Reaps the forked workers that were given up and have ended since. Called
// at every start of a worker, forked or forked ahead, so that none stays
// defunct while the pool serves. GIL held.
void reap_given_up_workers();

// The interpreter's process object for a child that runs target(*args),
// made in the process that forks it.
py::object child_process(py::handle target, py::tuple args);
// In the just forked child: the interpreter's run of a multiprocessing child
// around the process's target, from its start to its end; its exit code.
int bootstrap_child(py::handle process);
// In the just forked child: the interpreter's start of a multiprocessing
// child around the process's target, then the end of the process with its
// exit code, which is first written (4 bytes) to `exit_fd` when there is one
// (and the teardown that follows then runs at a lower priority). Its log
// records still waiting to go get a bounded moment (send_waiting_log_records).
[[noreturn]] void run_as_child(py::handle process, int exit_fd = -1);

// A child just forked that cannot be watched (no pidfd) is killed and
// reaped at once; returns errno as it was, the failure to report.
int end_unwatched_child(pid_t pid);

// In a worker handed its request: a thread that ends the worker (exit code 1)
// as soon as the other end of `channel` closes, unless it has reported its
// exit code by then. The service sends nothing after the request, so that
// end closes only when the service is gone (stopped, killed, crashed) or its
// handler has given up on the worker: nothing would read the reply.
void end_when_channel_closes(int channel);

// In a child of the analysis server, once the interpreter's start of it has
// run: closes every descriptor it inherited but `own`, the interpreter's
// standard streams and those every child keeps (core/processes/child_descriptors.hpp).
// GIL held.
void keep_only_own_descriptors(std::vector<int> own);

}  // namespace orv::ml_service
