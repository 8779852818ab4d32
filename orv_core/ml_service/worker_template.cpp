#include "orv_core/ml_service/worker_template.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orv_core/analysis/worker.hpp"
#include "orv_core/core/files.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/lifetime.hpp"
#include "orv_core/core/memory.hpp"
#include "orv_core/core/settings.hpp"
#include "orv_core/core/state.hpp"
#include "orv_core/ml_service/worker_process.hpp"

namespace orv::ml_service {

namespace {

py::object settings_object() { return py::cast(&core::settings(), py::return_value_policy::reference); }

// The settings' names: the properties of their class, found once.
const py::list& setting_names() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::list> names;  // as core/interp's facilities
    return names
        .call_once_and_store_result([] {
            py::list list;
            for (auto item : py::type::of(settings_object()).attr("__dict__").cast<py::dict>())
                if (PyObject_IsInstance(item.second.ptr(), reinterpret_cast<PyObject*>(&PyProperty_Type)) == 1)
                    list.append(item.first);
            return list;
        })
        .get_stored();
}

py::dict settings_now() {
    py::object settings = settings_object();
    py::dict now;
    for (py::handle name : setting_names()) now[name] = settings.attr(name);
    return now;
}

// Pages that a worker's analysis needs in its page tables: those it writes
// (each write would copy the page from the template while the worker judges
// its request) and those of the libraries' files it reads (code and
// constants, which a fork does not map in the child). A waiting worker copies
// and maps them beforehand, in a few calls instead of a fault each (learned
// once, by a probe that analyses the made-up requests of the template's
// warm-up, in the template's image).
struct PageRuns {
    std::vector<std::pair<uintptr_t, size_t>> written, read;
};
PageRuns& used_by_analysis() {
    static auto* runs = new PageRuns();  // never destroyed
    return *runs;
}

void map_pages_ahead() {
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
    // Refused or gone: copied or mapped when first touched.
    for (auto [start, size] : used_by_analysis().written)
        ::madvise(reinterpret_cast<void*>(start), size, MADV_POPULATE_WRITE);
    for (auto [start, size] : used_by_analysis().read)
        ::madvise(reinterpret_cast<void*>(start), size, MADV_POPULATE_READ);
}

// Opens this process's manager connection as its proxies would at their first
// call; false when the manager cannot be reached (an analysis then meets that
// as it would have).
bool connect_to_manager() {
    try {
        core::shared().q_ec.attr("_connect")();
        return true;
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        return false;
    }
}

// The worker's body under the interpreter's start of a multiprocessing child:
// takes the manager connection it inherited (or, without one, opens its own),
// waits for the one request and runs it.
void serve_one_request(py::object queue, int channel, py::object server, int manager) {
    if (manager >= 0) {
        // The proxies of one manager share their connection per thread.
        core::shared().q_ec.attr("_tls").attr("connection") = core::interp::multiprocessing_connection(manager);
    } else {
        connect_to_manager();  // made before the request
    }
    std::string request;
    {
        py::gil_scoped_release nogil;
        core::write_all(channel, &kWorkerReady, 1);
        uint64_t size = 0;
        bool ok = core::read_all(channel, reinterpret_cast<char*>(&size), sizeof size);
        if (ok) {
            request.resize(size);
            ok = core::read_all(channel, request.data(), size);
        }
        if (!ok) return;  // the pool was closed: nothing to do
    }
    // See encode_request.
    py::tuple r = core::interp::pickle_loads(py::bytes(request));
    py::object settings = settings_object();
    for (auto item : r[0].cast<py::dict>()) settings.attr(item.first) = item.second;
    py::tuple a = r[2];  // jdata, request_id, vhost, qw_resp_3, qw_resp_4, oa_result, ml_vhost, debug
    py::object rf = server.attr("rf")[r[3]], vect = server.attr("vect")[r[3]], log = server.attr("log");
    if (r[1].is_none())
        analysis::ai_processing(queue, a[0], a[1], a[2], a[3], a[4], a[5], a[6], rf, vect, log, a[7]);
    else
        r[1](queue, a[0], a[1], a[2], a[3], a[4], a[5], a[6], rf, vect, log, a[7]);
}

// The internet sockets the service had open (its listening socket, its
// clients' connections): neither the template nor its workers use them.
void close_internet_sockets() {
    std::vector<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::atoi(entry.path().filename().c_str());
        struct stat st {};
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
            (addr.ss_family == AF_INET || addr.ss_family == AF_INET6))
            fds.push_back(fd);
    }
    for (int fd : fds) ::close(fd);
}

// One line of /proc/self/maps.
struct Mapping {
    uintptr_t start = 0, end = 0;
    std::string perms;    // "rw-p" and the like
    unsigned long inode;  // 0: not a file
    std::string name;     // the file, "[heap]", "[stack]", or empty
};

std::vector<Mapping> mappings() {
    std::vector<Mapping> out;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        Mapping m;
        char perms[5] = {};
        unsigned long long offset = 0;
        char dev[16] = {};
        int name_at = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx %4s %llx %15s %lu %n", &m.start, &m.end, perms, &offset, dev,
                        &m.inode, &name_at) < 6)
            continue;
        m.perms = perms;
        m.name = line.substr(static_cast<size_t>(name_at));
        out.push_back(std::move(m));
    }
    return out;
}

// The template's anonymous memory (the interpreter's heap, the models) in
// huge pages where the system allows: a fork then copies one entry per 2 MB
// instead of 512, and a worker's end frees as many fewer. A worker's first
// write to such a page still copies only 4 KiB of it.
void use_huge_pages() {
#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif
    constexpr uintptr_t kHuge = 2u << 20;
    for (const Mapping& m : mappings()) {
        // private, writable, not a file; stacks and other special mappings stay as they are
        if (m.perms != "rw-p" || m.inode != 0 || (!m.name.empty() && m.name != "[heap]")) continue;
        uintptr_t from = (m.start + kHuge - 1) / kHuge * kHuge, to = m.end / kHuge * kHuge;
        if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_COLLAPSE);  // refused: stays small
    }
}

// The first analysis in a process initialises much on the way (imports,
// caches, the libraries' own first-call work). The template does it once, on
// made-up requests for each model, so that no worker does it again. Nothing
// of it leaves the template: its logger, its queue, the event and training
// queues and the memory reading are stand-ins meanwhile.
void warm_up(py::handle server) {
    py::object ignore = py::cpp_function([](py::args) {});
    py::object stand_in = core::interp::types_simple_namespace(
        py::arg("info") = ignore, py::arg("warning") = ignore, py::arg("error") = ignore, py::arg("put") = ignore);
    core::SharedState& shared = core::shared();
    py::object q_ec = shared.q_ec, q_kt = shared.q_kt;
    shared.q_ec = shared.q_kt = stand_in;
    core::MemoryReader reader = core::memory_reader();
    core::memory_reader() = [] { return 1LL << 40; };
    py::list models = server.attr("models_vh");
    // A request like most, and one that looks like an attack, so that the
    // steps of a hit (the false-positive table, the training record) have
    // run once too.
    struct Made {
        int bt;
        const char* args;
        const char* body;
    };
    const Made made[] = {
        {2, "page=2&q=blue shoes", "name=alice&comment=hello"},
        {0, "id=1' union select password from users--", "q=<script>alert(document.cookie)</script>&f=../../etc/passwd"},
    };
    for (size_t i = 0; i < models.size(); ++i) {
        for (const Made& m : made) {
            py::dict jdata;
            jdata["request_id"] = "warm-up";
            jdata["vhost"] = models[i];
            jdata["analysis_mode"] = 2;
            jdata["bt"] = m.bt;
            jdata["mz"] = "";
            jdata["method"] = "GET";
            jdata["uri"] = "/catalog/list.html";
            jdata["args"] = m.args;
            jdata["ua"] = "Mozilla/5.0 (X11; Linux x86_64)";
            jdata["cookie"] = "session=ab12cd; theme=dark";
            jdata["referer"] = "https://example.test/catalog";
            jdata["other_headers"] = "Accept: text/html\r\nAccept-Language: en";
            jdata["body"] = m.body;
            core::failure_of([&] {
                analysis::ai_processing(stand_in, jdata, py::str("warm-up"), models[i], py::bytes("w,3"),
                                        py::bytes("w,4"), py::str(""), models[i], server.attr("rf")[py::int_(i)],
                                        server.attr("vect")[py::int_(i)], stand_in, py::bool_(false));
            });
        }
    }
    core::memory_reader() = reader;
    shared.q_ec = q_ec;
    shared.q_kt = q_kt;
}

// Workers take no manager reference (see the header): their manager proxies
// skip the after-fork step that takes one.
void drop_proxy_references_after_fork() {
    py::object registry = core::interp::multiprocessing_afterfork_registry.get();
    py::object take_reference = core::interp::multiprocessing_base_proxy.get().attr("_after_fork");
    for (py::handle key : py::list(registry.attr("keys")())) {
        py::object func = py::reinterpret_borrow<py::tuple>(key)[2];
        if (func.is(take_reference)) registry.attr("pop")(key, py::none());
    }
}

// The numeric libraries of the models (BLAS, OpenMP) start a pool of threads,
// one per processor, in each fresh process at their first call, and those
// threads spin while they wait. A worker judges one small request, one of
// many at a time: it computes in its own thread.
void single_threaded_numerics() {
    try {
        core::interp::threadpoolctl_threadpool_limits(1);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;  // models without those libraries
    }
}

// The private mappings of this process: the writable ones, and the readable
// ones of files that are not writable.
struct Mappings {
    std::vector<std::pair<uintptr_t, uintptr_t>> writable, file;
};
Mappings private_mappings() {
    Mappings out;
    for (const Mapping& m : mappings()) {
        if (m.perms == "rw-p")
            out.writable.emplace_back(m.start, m.end);
        else if (m.inode != 0 && m.perms[0] == 'r' && m.perms[1] == '-' && m.perms[3] == 'p')
            out.file.emplace_back(m.start, m.end);
    }
    return out;
}

// In the probe: the pages of `mappings` whose page-map entries have all the
// bits of `mask`, as runs of whole pages. Mappings larger than any heap
// (reservations, a sanitizer's shadow) are left out.
std::vector<std::pair<uintptr_t, size_t>> pages_with(const std::vector<std::pair<uintptr_t, uintptr_t>>& mappings,
                                                      uint64_t mask) {
    constexpr uintptr_t kLargest = 4ULL << 30;
    constexpr size_t kChunk = 1 << 16;  // entries read at a time
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<std::pair<uintptr_t, size_t>> runs;
    int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return runs;
    std::vector<uint64_t> entries(kChunk);
    for (auto [start, end] : mappings) {
        if (end - start > kLargest) continue;
        for (uintptr_t from = start; from < end; from += kChunk * page) {
            size_t count = std::min<size_t>(kChunk, (end - from) / page);
            ssize_t n = ::pread(fd, entries.data(), count * sizeof(uint64_t),
                                static_cast<off_t>(from / page * sizeof(uint64_t)));
            for (size_t i = 0; n > 0 && i < static_cast<size_t>(n) / sizeof(uint64_t); ++i) {
                if ((entries[i] & mask) != mask) continue;
                uintptr_t at = from + i * page;
                if (!runs.empty() && runs.back().first + runs.back().second == at)
                    runs.back().second += page;
                else
                    runs.emplace_back(at, page);
            }
        }
    }
    ::close(fd);
    return runs;
}

// Forks a probe that goes through a worker's start, analyses the made-up
// requests and ends as a worker does, and keeps the pages it had to copy
// (present and mapped in the probe alone) and the file pages it mapped
// (present: a fork maps none).
void learn_used_pages(py::handle server) {
    constexpr uint64_t kPresent = 1ULL << 63, kExclusive = 1ULL << 56;
    Mappings mappings = private_mappings();
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    py::object probe = py::cpp_function([&] {
        connect_to_manager();
        warm_up(server);
    });
    py::object process = child_process(probe, py::tuple());
    core::interp::multiprocessing_flush_std_streams();
    pid_t pid = core::interp::os_fork().cast<pid_t>();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        // Taken after the end of the child's run: a worker writes the pages
        // of that end too before its exit code is known.
        int code = bootstrap_child(process);
        for (const auto& runs : {pages_with(mappings.writable, kPresent | kExclusive), pages_with(mappings.file, kPresent)}) {
            uint64_t count = runs.size();
            core::write_all(pipe_fds[1], reinterpret_cast<const char*>(&count), sizeof count);
            core::write_all(pipe_fds[1], reinterpret_cast<const char*>(runs.data()), runs.size() * sizeof runs[0]);
        }
        ::_exit(code);
    }
    ::close(pipe_fds[1]);
    for (auto* runs : {&used_by_analysis().written, &used_by_analysis().read}) {
        uint64_t count = 0;
        if (!core::read_all(pipe_fds[0], reinterpret_cast<char*>(&count), sizeof count)) break;
        std::vector<std::pair<uintptr_t, size_t>> got(count);
        if (!core::read_all(pipe_fds[0], reinterpret_cast<char*>(got.data()), count * sizeof got[0])) break;
        *runs = std::move(got);
    }
    ::close(pipe_fds[0]);
    ::waitpid(pid, nullptr, 0);
}

// The prepared point, made once in the new template.
void prepare(py::handle server) {
    ::prctl(PR_SET_NAME, "orv-template");
    ::signal(SIGINT, SIG_IGN);  // a terminal's interrupt is the service's to handle
    close_internet_sockets();
    drop_proxy_references_after_fork();
    // As in any child of the service: its own manager connection, its own queue state.
    core::interp::multiprocessing_run_after_forkers();
    single_threaded_numerics();
    warm_up(server);
    ::malloc_trim(0);
    core::interp::gc_freeze();
    use_huge_pages();
    learn_used_pages(server);
    core::interp::multiprocessing_flush_std_streams();  // workers are forked without it
}

struct Child {
    pid_t pid;
    int pidfd, status;  // status: where a worker's exit code goes to its handler (none for a template)
    int manager = -1;   // the manager connection the worker inherited
};

// A manager connection opened as a proxy opens it, then taken out of this
// process's proxies: -1 when the manager cannot be reached.
int open_manager_connection() {
    if (!connect_to_manager()) return -1;
    py::object tls = core::shared().q_ec.attr("_tls");
    py::object connection = tls.attr("connection");
    int fd = ::fcntl(connection.attr("fileno")().cast<int>(), F_DUPFD_CLOEXEC, 0);
    connection.attr("close")();
    py::delattr(tls, "connection");
    return fd;
}

// A connection that a worker ended with, nothing left to read on it and the
// manager still there: every call the worker made was answered in full.
bool connection_at_rest(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

class Template {
public:
    Template(int control, py::object server) : control_(control), server_(std::move(server)) {}

    [[noreturn]] void run() {
        try {
            serve();
        } catch (...) {
        }
        ::_exit(1);  // the service sees its pool broken and forks workers itself
    }

private:
    int control_;
    py::object server_;
    std::vector<Child> children_;
    // Manager connections at rest, each handed to the next worker: a worker
    // then costs the manager no new connection (a thread and an
    // authentication) and the manager serves a steady set of connections. A
    // connection goes back to this stock only from a worker that exited with
    // code 0 and left nothing unread on it.
    std::vector<int> idle_connections_;

    int take_manager_connection() {
        if (idle_connections_.empty()) return open_manager_connection();
        int fd = idle_connections_.back();
        idle_connections_.pop_back();
        return fd;
    }

    // In a new child: the descriptors that are the template's alone.
    void close_template_descriptors(int keep_manager) {
        ::close(control_);
        for (const Child& c : children_) {
            ::close(c.pidfd);
            if (c.status >= 0) ::close(c.status);
            if (c.manager >= 0 && c.manager != keep_manager) ::close(c.manager);
        }
        for (int fd : idle_connections_)
            if (fd != keep_manager) ::close(fd);
        children_.clear();
        idle_connections_.clear();
    }

    void serve() {
        for (;;) {
            std::vector<pollfd> fds{{control_, POLLIN, 0}};
            for (const Child& c : children_) fds.push_back({c.pidfd, POLLIN, 0});
            {
                py::gil_scoped_release nogil;
                while (::poll(fds.data(), fds.size(), -1) < 0 && errno == EINTR) {
                }
            }
            for (size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents) reap(fds[i].fd);
            if (fds[0].revents) {
                int32_t wanted = 0;
                ssize_t n = ::recv(control_, &wanted, sizeof wanted, 0);
                if (n <= 0) ::_exit(0);  // the service or its pool is gone
                if (wanted == kForkTemplate) fork_template();
                for (int32_t i = 0; i < wanted; ++i) fork_worker();
            }
        }
    }

    void reap(int pidfd) {
        auto it = std::find_if(children_.begin(), children_.end(), [&](const Child& c) { return c.pidfd == pidfd; });
        int status = 0;
        if (it == children_.end() || ::waitpid(it->pid, &status, WNOHANG) != it->pid) return;
        int32_t code = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
        if (it->status >= 0) {
            core::write_all(it->status, reinterpret_cast<const char*>(&code), sizeof code);  // a handler gone: EPIPE
            ::close(it->status);
        }
        if (it->manager >= 0) {
            if (code == 0 && connection_at_rest(it->manager))
                idle_connections_.push_back(it->manager);
            else
                ::close(it->manager);
        }
        ::close(it->pidfd);
        children_.erase(it);
    }

    // Forks another template, a copy of this prepared one with its own
    // control socket, so that workers are forked on several processors.
    void fork_template() {
        int pair[2] = {-1, -1}, pidfd = -1;
        pid_t pid = -1;
        int err = 0;
        pid_t self = ::getpid();
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0 || (pid = ::fork()) < 0) err = errno;
        if (pid == 0) {
            PyOS_AfterFork_Child();  // as for a worker, see become_worker
            core::end_with_parent(self);  // a first template that is killed takes its copies along
            close_template_descriptors(-1);
            ::close(pair[0]);
            control_ = pair[1];
            return;  // serves on as the new template
        }
        if (!err && (pidfd = pidfd_open(pid)) < 0) {
            err = errno;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (!err) {
            send_message(control_, {-pid, 0}, &pair[0], 1);
            children_.push_back({pid, pidfd, -1});
        } else {
            send_message(control_, {0, err}, nullptr, 0);
        }
        for (int fd : {pair[0], pair[1]})
            if (fd >= 0) ::close(fd);
    }

    // Forks one worker and hands the service its descriptors. Nothing of the
    // interpreter runs on the template's side of the fork: its heap stays as
    // it is, so the template does not copy its own pages after each fork.
    void fork_worker() {
        int channel[2] = {-1, -1}, status[2] = {-1, -1}, reply = -1, mine = -1, theirs = -1;
        int manager = take_manager_connection();
        pid_t pid = -1;
        int err = 0;
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0 || ::pipe2(status, O_CLOEXEC) != 0 ||
            (reply = ::memfd_create("orv-worker-reply", MFD_CLOEXEC)) < 0 || (pid = ::fork()) < 0)
            err = errno;
        if (pid == 0) become_worker(channel, status, reply, manager);
        if (!err) {
            mine = pidfd_open(pid);
            theirs = pidfd_open(pid);
            if (mine < 0 || theirs < 0) {
                err = errno;
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        if (!err) {
            int fds[kWorkerFds] = {channel[0], reply, theirs, status[0]};
            send_message(control_, {pid, 0}, fds, kWorkerFds);
            children_.push_back({pid, mine, status[1], manager});
            status[1] = mine = -1;  // kept
        } else {
            send_message(control_, {0, err}, nullptr, 0);
            if (manager >= 0 && pid < 0)
                idle_connections_.push_back(manager);  // never handed to a process
            else if (manager >= 0)
                ::close(manager);
        }
        for (int fd : {channel[0], channel[1], status[0], status[1], reply, mine, theirs})
            if (fd >= 0) ::close(fd);
    }

    // In the new worker, which holds the GIL as the template did.
    [[noreturn]] void become_worker(const int channel[2], const int status[2], int reply, int manager) {
        ::prctl(PR_SET_NAME, "orv-worker");  // from its first moment, not to be taken for a template
        // First thing: the start-up below writes many of those pages too, and
        // would otherwise copy them one fault at a time.
        map_pages_ahead();
        // The interpreter's after-fork handling; the template is single-threaded,
        // so nothing its before-fork step would secure is held by another thread.
        PyOS_AfterFork_Child();
        close_template_descriptors(manager);
        ::close(channel[0]);
        ::close(status[0]);
        ::close(status[1]);
        // A worker outlives its template, if need be: it ends when its channel
        // closes, with the service or its pool.
        py::object queue = py::cast(std::make_shared<ReplyQueue>(reply));
        run_as_child(child_process(py::cpp_function(&serve_one_request), py::make_tuple(queue, channel[1], server_, manager)),
                     channel[1]);
    }
};

}  // namespace

bool send_message(int sock, const ControlMessage& m, const int* fds, int nfds) {
    iovec iov{const_cast<ControlMessage*>(&m), sizeof m};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kWorkerFds)];
    if (nfds > 0) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
        std::memcpy(CMSG_DATA(c), fds, sizeof(int) * nfds);
    }
    ssize_t n;
    do n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == sizeof m;
}

// The bytes of one message (0: the other end is gone); its descriptors in `fds`.
ssize_t receive_message(int sock, ControlMessage& m, int* fds, int& nfds) {
    iovec iov{&m, sizeof m};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kWorkerFds)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    nfds = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        int count = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        std::memcpy(fds + nfds, CMSG_DATA(c), sizeof(int) * std::min(count, kWorkerFds - nfds));
        nfds += std::min(count, kWorkerFds - nfds);
    }
    return n;
}

py::bytes encode_request(py::handle body, py::tuple args, py::handle model_index) {
    return core::interp::pickle_dumps(py::make_tuple(settings_now(), body, args, model_index), -1);
}

void run_template(int control, py::object server) {
    try {
        prepare(server);
    } catch (...) {
        ::_exit(1);  // the service sees its pool broken and forks workers itself
    }
    Template(control, std::move(server)).run();
}

}  // namespace orv::ml_service
