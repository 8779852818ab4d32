#include "orv_core/ml_service/worker_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "orv_core/analysis/worker.hpp"
#include "orv_core/core/interp.hpp"
#include "orv_core/core/pystr.hpp"

namespace orv::ml_service {

namespace {

// An item on the queue: its size (8 bytes, host order), its kind, its bytes.
constexpr size_t kHeader = 9;
constexpr char kBytes = 'b', kPickled = 'p';

void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            core::raise_os_error(errno);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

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

// Workers given up by their handler (terminated at the time-out, or left on
// an error) before they were reaped. Touched only with the GIL held.
std::vector<pid_t>& unreaped() {
    static auto* pids = new std::vector<pid_t>();  // never destroyed: used until the process ends
    return *pids;
}

void reap_given_up() {
    auto& pids = unreaped();
    pids.erase(std::remove_if(pids.begin(), pids.end(),
                              [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; }),
               pids.end());
}

py::object& body_slot() {
    static auto* body = new py::object();  // never destroyed, see core/interp.hpp
    return *body;
}

// A descriptor that becomes readable when the process ends (the C library's
// wrapper is not declared for C++ callers everywhere).
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// In the child: the interpreter's own start of a multiprocessing child
// (after-fork handlers, finalizers, exit code of the body), then the end of
// the process as the interpreter's fork start method ends it.
[[noreturn]] void run_child(py::handle process) {
    int code = 1;
    try {
        code = process.attr("_bootstrap")().cast<int>();
    } catch (...) {
        // _bootstrap catches what the body raises; anything else ends the worker with 1
    }
    ::_exit(code);
}

}  // namespace

ReplyQueue::ReplyQueue() : fd_(::memfd_create("orv-worker-reply", MFD_CLOEXEC)) {
    if (fd_ < 0) core::raise_os_error(errno);
}

ReplyQueue::~ReplyQueue() { ::close(fd_); }

void ReplyQueue::put(py::handle item) {
    std::string record(kHeader, '\0');
    if (PyBytes_Check(item.ptr())) {
        record[8] = kBytes;
        record.append(PyBytes_AS_STRING(item.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(item.ptr())));
    } else {
        py::bytes pickled = core::interp::pickle_dumps(item);
        record[8] = kPickled;
        record.append(std::string_view(pickled));
    }
    uint64_t size = record.size() - kHeader;
    std::memcpy(record.data(), &size, sizeof size);
    py::gil_scoped_release nogil;
    write_all(fd_, record.data(), record.size());
}

py::object ReplyQueue::first() const {
    char header[kHeader];
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !read_at(fd_, header, kHeader, 0)) return py::none();
    uint64_t size = 0;
    std::memcpy(&size, header, sizeof size);
    if (size > static_cast<uint64_t>(st.st_size) - kHeader) return py::none();  // cut short by the worker's end
    std::string payload(size, '\0');
    if (!read_at(fd_, payload.data(), size, kHeader)) return py::none();
    if (header[8] == kBytes) return py::bytes(payload);
    return core::interp::pickle_loads(py::bytes(payload));
}

py::object worker_body() {
    py::object& body = body_slot();
    if (!body) body = py::cpp_function(&analysis::ai_processing, py::name("ai_processing"));
    return body;
}

void replace_worker_body(py::object body) { body_slot() = body.is_none() ? py::object() : body; }

WorkerProcess::WorkerProcess(py::handle body, py::tuple args) : queue_(std::make_shared<ReplyQueue>()) {
    reap_given_up();
    py::list all;
    all.append(py::cast(queue_));
    for (py::handle a : args) all.append(a);
    py::object process =
        core::interp::multiprocessing_fork_process(py::arg("target") = body, py::arg("args") = py::tuple(all));
    core::interp::multiprocessing_flush_std_streams();
    pid_ = core::interp::os_fork().cast<pid_t>();
    if (pid_ == 0) run_child(process);
    pidfd_ = pidfd_open(pid_);
    if (pidfd_ < 0) {
        int err = errno;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        core::raise_os_error(err);
    }
}

WorkerProcess::~WorkerProcess() {
    if (!exit_code_ && ::waitpid(pid_, nullptr, WNOHANG) == 0) unreaped().push_back(pid_);
    ::close(pidfd_);
}

std::optional<int> WorkerProcess::wait_until(Clock::time_point deadline) {
    while (!exit_code_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_code_ = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
            break;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{pidfd_, POLLIN, 0};
        py::gil_scoped_release nogil;
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    }
    return exit_code_;
}

void WorkerProcess::terminate() {
    if (!exit_code_) ::kill(pid_, SIGTERM);
}

}  // namespace orv::ml_service
