#include "orv_core/core/processes/fork_thread.hpp"

#include <pybind11/pybind11.h>

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"

namespace orv::core {

namespace py = pybind11;

namespace {

// What the fork thread and the threads that hand it a job share. Its mutex
// is never held while the GIL is waited for.
struct ForkThread {
    std::mutex mutex;
    std::condition_variable changed;
    bool holds_arena = false;
    std::unique_ptr<char[]> first_block;          // what gave the thread its arena
    bool busy = false;                           // a job handed over and not yet answered
    const std::function<void()>* job = nullptr;  // the job handed over, until the thread takes it
    bool done = false;
    std::exception_ptr error;
};

// This process's fork thread: made anew in each process that starts one (a
// child's copy may hold its parent's state of the moment), never destroyed
// (the daemon thread may outlive the statics).
std::atomic<ForkThread*> current{nullptr};
// The process that started it: in a child forked from that process, a job
// runs in the calling thread.
std::atomic<pid_t> started_in{0};

// The thread's body; GIL held on entry and while a job runs.
void serve(ForkThread& t) {
    {
        py::gil_scoped_release nogil;
        // Its first block gives the thread its arena, if the interpreter's
        // start of it has not already.
        std::lock_guard<std::mutex> lock(t.mutex);
        t.first_block = std::make_unique<char[]>(64);
        t.holds_arena = true;
    }
    t.changed.notify_all();
    for (;;) {
        const std::function<void()>* job = nullptr;
        {
            py::gil_scoped_release nogil;
            std::unique_lock<std::mutex> lock(t.mutex);
            t.changed.wait(lock, [&] { return t.job != nullptr; });
            job = std::exchange(t.job, nullptr);
        }
        std::exception_ptr error;
        try {
            (*job)();
        } catch (abi::__forced_unwind&) {
            throw;  // the interpreter's exit ends the thread
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(t.mutex);
            t.error = std::move(error);
            t.done = true;
        }
        t.changed.notify_all();
    }
}

}  // namespace

void start_fork_thread() {
    if (started_in.load() == ::getpid()) return;
    ForkThread& t = *new ForkThread();
    try {
        interp::threading_thread(py::arg("target") = py::cpp_function([&t] { serve(t); }), py::arg("name") = "orv-fork",
                                 py::arg("daemon") = true)
            .attr("start")();
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return;  // no thread to be had: jobs run in their callers, as forks did before
    }
    current = &t;
    started_in = ::getpid();
    py::gil_scoped_release nogil;
    std::unique_lock<std::mutex> lock(t.mutex);
    t.changed.wait(lock, [&] { return t.holds_arena; });
}

void on_fork_thread(const std::function<void()>& job) {
    if (started_in.load() != ::getpid()) return job();
    ForkThread& t = *current.load();
    std::exception_ptr error;
    {
        py::gil_scoped_release nogil;
        std::unique_lock<std::mutex> lock(t.mutex);
        t.changed.wait(lock, [&] { return !t.busy; });
        t.busy = true;
        t.done = false;
        t.job = &job;
        t.changed.notify_all();
        t.changed.wait(lock, [&] { return t.done; });
        error = std::exchange(t.error, nullptr);
        t.busy = false;
        t.changed.notify_all();
    }
    // Thrown with the GIL held: an interpreter error's objects go with it.
    if (error) std::rethrow_exception(error);
}

}  // namespace orv::core
