#include "orv_core/ml_service/worker_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "orv_core/analysis/worker.hpp"
#include "orv_core/core/files/files.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/processes/child_descriptors.hpp"
#include "orv_core/core/processes/poll.hpp"
#include "orv_core/core/processes/process.hpp"
#include "orv_core/core/state/log_queue.hpp"
#include "orv_core/core/state/message_rate.hpp"
#include "orv_core/core/state/shared_calls.hpp"

namespace orv::ml_service {

namespace {

// A record of the queue: its size (8 bytes, host order), its kind, its bytes.
constexpr size_t kHeader = 9;
constexpr char kBytes = 'b', kPickled = 'p';

// The nice value of a worker's teardown: below the service's threads, so
// that they go first, and above the host's background work at the lowest
// priority (19), which would otherwise keep an ended worker, and its
// memory, waiting for as long as that work kept the processors busy.
constexpr int kTeardownPriority = 10;

bool read_at(int fd, char* out, size_t size, off_t offset) {
    while (size > 0) {
        ssize_t n = ::pread(fd, out, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

void write_record(int fd, char kind, std::string_view payload) {
    std::string record(kHeader, '\0');
    uint64_t size = payload.size();
    std::memcpy(record.data(), &size, sizeof size);
    record[8] = kind;
    record.append(payload);
    if (!core::write_all(fd, record.data(), record.size())) core::raise_os_error(errno);
}

// Workers given up by their handler (terminated at the time-out, or left on
// an error) before they were reaped, still ended by a stop of the service.
// Touched only with the GIL held.
struct GivenUp {
    pid_t pid;
    core::ChildPidfd pidfd;
};
std::vector<GivenUp>& unreaped() {
    static auto* workers = new std::vector<GivenUp>();  // never destroyed: used until the process ends
    return *workers;
}

// Set in a worker as it reports its exit code: its end is its own from then on.
std::atomic<bool> exit_reported{false};

py::object& body_slot() {
    static auto* body = new py::object();  // never destroyed, see core/interp/facilities.hpp
    return *body;
}

}  // namespace

void reap_given_up_workers() {
    auto& workers = unreaped();
    workers.erase(std::remove_if(workers.begin(), workers.end(),
                                 [](const GivenUp& w) { return ::waitpid(w.pid, nullptr, WNOHANG) != 0; }),
                  workers.end());
}

void end_when_channel_closes(int channel) {
    // A native thread, which never touches the interpreter: started in a
    // moment, with no wait for the interpreter's lock, and the worker's own
    // end (which forks nothing after it) does not wait for it.
    auto watch = [channel] {
        pollfd p{channel, POLLRDHUP, 0};
        try {
            core::poll_until(p, std::nullopt);
        } catch (const core::PollError&) {
            return;  // not watched: it ends with its work
        }
        if (!exit_reported.load()) ::_exit(1);
    };
    try {
        std::thread(watch).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the worker ends with its work instead.
    }
}

void keep_only_own_descriptors(std::vector<int> own) {
    for (int fd : core::interp::standard_stream_fds()) own.push_back(fd);
    core::close_inherited_descriptors(std::move(own));
}

int end_unwatched_child(pid_t pid) {
    int err = errno;
    ::kill(pid, SIGKILL);
    core::reap_child(pid);
    return err;
}

ReplyQueue::ReplyQueue() : fd_(::memfd_create("orv-worker-reply", MFD_CLOEXEC)) {
    if (!fd_) core::raise_os_error(errno);
}

ReplyQueue::ReplyQueue(core::UniqueFd fd) : fd_(std::move(fd)) {}

void ReplyQueue::put(py::handle item) {
    if (PyBytes_Check(item.ptr())) {
        std::string_view data(PyBytes_AS_STRING(item.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(item.ptr())));
        py::gil_scoped_release nogil;
        write_record(fd_.get(), kBytes, data);
        return;
    }
    py::bytes pickled = core::interp::pickle_dumps(item);
    std::string_view data(pickled);
    py::gil_scoped_release nogil;
    write_record(fd_.get(), kPickled, data);
}

py::object ReplyQueue::first() const {
    char header[kHeader];
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0 || !read_at(fd_.get(), header, kHeader, 0)) return py::none();
    uint64_t size = 0;
    std::memcpy(&size, header, sizeof size);
    if (size > static_cast<uint64_t>(st.st_size) - kHeader) return py::none();  // cut short by the worker's end
    std::string payload(size, '\0');
    if (!read_at(fd_.get(), payload.data(), size, kHeader)) return py::none();
    if (header[8] == kBytes) return py::bytes(payload);
    return core::interp::pickle_loads(py::bytes(payload));
}

py::object replaced_worker_body() { return body_slot(); }

void replace_worker_body(py::object body) { body_slot() = body.is_none() ? py::object() : body; }

py::object worker_body() {
    if (py::object body = replaced_worker_body()) return body;
    static auto* ai_processing =  // never destroyed, see core/interp/facilities.hpp
        new py::object(py::cpp_function(&analysis::ai_processing, py::name("ai_processing")));
    return *ai_processing;
}

py::object child_process(py::handle target, py::tuple args) {
    return core::interp::multiprocessing_fork_process(py::arg("target") = target, py::arg("args") = args);
}

int bootstrap_child(py::handle process) {
    try {
        return process.attr("_bootstrap")().cast<int>();
    } catch (...) {
        return 1;  // _bootstrap catches what the body raises; anything else ends the child with 1
    }
}

void run_as_child(py::handle process, int exit_fd) {
    int code = bootstrap_child(process);
    if (exit_fd >= 0) {
        exit_reported.store(true);
        int32_t c = code;
        ssize_t ignored = ::write(exit_fd, &c, sizeof c);
        (void)ignored;
        // What is left is the teardown of this process's memory, a millisecond
        // or two: at a lower priority, so that the handler just woken, and
        // every other thread with a request to serve, goes first.
        ::setpriority(PRIO_PROCESS, 0, kTeardownPriority);
    }
    // Its log records still waiting for room in the log queue, if any, get a
    // bounded moment: its end waits for no thread of its own.
    core::send_waiting_log_records();
    ::_exit(code);
}

ForkedWorker::ForkedWorker(py::handle body, py::tuple args) : queue_(std::make_shared<ReplyQueue>()) {
    py::list all;
    all.append(py::cast(queue_));
    for (py::handle a : args) all.append(a);
    // Inside the interpreter's start of the child, once its after-fork
    // handling has run: the worker keeps its queue alone of the service's
    // descriptors, then bears its name.
    py::object run_body = py::cpp_function(
        [body = py::reinterpret_borrow<py::object>(body), queue = queue_->fd()](py::args a) {
            keep_only_own_descriptors({queue});
            ::prctl(PR_SET_NAME, kWorkerName);
            body(*a);
        });
    py::object process = child_process(run_body, py::tuple(all));
    core::interp::multiprocessing_flush_std_streams();
    const pid_t service = ::getpid();
    core::ChildStart start;
    pid_ = core::interp::os_fork().cast<pid_t>();
    if (pid_ == 0) {
        core::ChildStart::in_child();
        // Ends with the handler thread that forked it, which waits for its
        // end or terminates it, and so with the service, however it ends.
        core::end_with_parent(service);
        core::serve_one_client_in_this_process();  // its failure lines are bounded with every worker's
        run_as_child(process);
    }
    pidfd_ = core::ChildPidfd::of(pid_);
    if (!pidfd_) core::raise_os_error(end_unwatched_child(pid_));
}

ForkedWorker::~ForkedWorker() {
    if (!exit_code_ && ::waitpid(pid_, nullptr, WNOHANG) == 0) unreaped().push_back({pid_, std::move(pidfd_)});
}

std::optional<int> ForkedWorker::wait_until(Clock::time_point deadline) {
    if (exit_code_) return exit_code_;
    py::gil_scoped_release nogil;
    pollfd p[2] = {{pidfd_.get(), POLLIN, 0}, {core::shared_state_lost_fd(), POLLIN, 0}};
    try {
        if (core::poll_until(p, 2, deadline) == core::PollResult::TimedOut) return std::nullopt;
    } catch (const core::PollError&) {
        terminate();  // a worker that cannot be watched is not left to run
        throw;
    }
    if (!p[0].revents) {
        terminate();
        throw core::SharedStateLost();
    }
    // Its pidfd is readable: it has ended, and is reaped at once.
    exit_code_ = core::reap_child(pid_);
    if (!exit_code_) throw std::runtime_error("the analysis worker ended and its exit code is unknown");
    return exit_code_;
}

void ForkedWorker::terminate() {
    if (!exit_code_) ::kill(pid_, SIGTERM);
}

}  // namespace orv::ml_service
