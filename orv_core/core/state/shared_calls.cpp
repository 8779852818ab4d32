#include "orv_core/core/state/shared_calls.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/processes/child_descriptors.hpp"
#include "orv_core/core/processes/poll.hpp"
#include "orv_core/core/processes/unique_fd.hpp"
#include "orv_core/core/settings/settings.hpp"

namespace orv::core {

namespace {

// A pipe whose read end turns readable, for good, when one byte is written
// to it. Made by the watching process before its children, so that they see
// it too (they keep its read end); only the watching process writes it.
class Signal {
public:
    void make() {
        if (read_.load() >= 0) return;
        std::array<UniqueFd, 2> p = make_pipe(O_CLOEXEC | O_NONBLOCK);
        if (!p[0]) raise_os_error(errno);
        write_.store(p[1].release());
        keep_in_children(p[0].get());
        read_.store(p[0].release());
    }
    void raise() {
        int fd = write_.load();
        if (fd < 0 || raised()) return;
        char byte = 1;
        ssize_t ignored = ::write(fd, &byte, 1);
        (void)ignored;
    }
    bool raised() const {
        int fd = read_.load();
        if (fd < 0) return false;
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    int fd() const { return read_.load(); }

private:
    std::atomic<int> read_{-1}, write_{-1};
};

// The watch's liveness call was left unanswered for the limit (for the watch
// to log and declare); the shared state is lost (for every call to end).
Signal silence, lost;
std::atomic<pid_t> watcher{0};
std::atomic<bool> watching{false};

// How long one try of a connect waits while the manager's queue of
// connections waiting to be accepted is full: between tries the loss and the
// deadline are looked at.
constexpr std::chrono::milliseconds kConnectTry{100};

enum class Outcome { Done, TimedOut, Lost, Failed };

// The outcome of a wait on the manager, and the errno of one that failed
// (0 for the end of the stream).
struct Waited {
    Outcome outcome = Outcome::Done;
    int error = 0;
};

SteadyClock::time_point limit_deadline() { return deadline_after(settings().shared_state_timeout); }

// The wait of a call that moves a value: as long as the manager answers the
// watch's liveness call, which ends it at the loss. Where nothing watches,
// nothing would end it: the limit bounds it there.
Deadline while_alive() {
    if (watching.load() && watcher.load() == ::getpid()) return std::nullopt;
    return limit_deadline();
}

// Waits, without the GIL, until `fd` has `events`, the deadline passes or
// the shared state is declared lost (poll() passes over the loss's -1 while
// no process watches).
Outcome wait_for(int fd, short events, Deadline deadline) {
    std::array<pollfd, 2> fds{{{fd, events, 0}, {lost.fd(), POLLIN, 0}}};
    if (poll_until(fds.data(), fds.size(), deadline) == PollResult::TimedOut) return Outcome::TimedOut;
    return fds[1].revents ? Outcome::Lost : Outcome::Done;
}

Waited send_all(int fd, std::string_view data, Deadline deadline) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return {Outcome::Failed, errno};
        Outcome o = wait_for(fd, POLLOUT, deadline);
        if (o != Outcome::Done) return {o, 0};
    }
    return {};
}

Waited recv_exact(int fd, char* out, size_t size, Deadline deadline) {
    while (size > 0) {
        Outcome o = wait_for(fd, POLLIN, deadline);
        if (o != Outcome::Done) return {o, 0};
        ssize_t n = ::recv(fd, out, size, MSG_DONTWAIT);
        if (n > 0) {
            out += n;
            size -= static_cast<size_t>(n);
        } else if (n == 0) {
            return {Outcome::Failed, 0};
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return {Outcome::Failed, errno};
        }
    }
    return {};
}

// One message of multiprocessing.connection: its size (4 bytes, network
// order; -1 and 8 more bytes for a size past 2^31 - 1), then its bytes.
Waited send_message(int fd, std::string_view data, Deadline deadline) {
    std::string header;
    auto put_be = [&](uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) header.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    if (data.size() > 0x7fffffff) {
        put_be(0xffffffffu, 4);
        put_be(data.size(), 8);
    } else {
        put_be(data.size(), 4);
    }
    if (Waited w = send_all(fd, header, deadline); w.outcome != Outcome::Done) return w;
    return send_all(fd, data, deadline);
}

Waited recv_message(int fd, std::string& out, Deadline deadline) {
    unsigned char head[8];
    if (Waited w = recv_exact(fd, reinterpret_cast<char*>(head), 4, deadline); w.outcome != Outcome::Done) return w;
    uint64_t size = (uint64_t{head[0]} << 24) | (uint64_t{head[1]} << 16) | (uint64_t{head[2]} << 8) | head[3];
    if (size == 0xffffffffu) {
        if (Waited w = recv_exact(fd, reinterpret_cast<char*>(head), 8, deadline); w.outcome != Outcome::Done)
            return w;
        size = 0;
        for (unsigned char b : head) size = (size << 8) | b;
    }
    out.assign(size, '\0');
    return recv_exact(fd, out.data(), size, deadline);
}

// Raises what a wait that did not end in Done means. GIL held.
[[noreturn]] void raise_for(const Waited& w) {
    if (w.outcome == Outcome::Lost) throw SharedStateLost();
    if (w.outcome == Outcome::TimedOut) throw SharedStateTimeout();
    if (w.error == 0) {
        PyErr_SetNone(PyExc_EOFError);
        throw py::error_already_set();
    }
    raise_os_error(w.error);
}

bool is_proxy(py::handle obj) {
    int r = PyObject_IsInstance(obj.ptr(), interp::multiprocessing_base_proxy.get().ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// This thread's connection to the proxy's manager, or None.
py::object thread_connection(py::handle proxy) {
    return py::getattr(proxy.attr("_tls"), "connection", py::none());
}

// A connection whose exchange was cut short: the answer may still come, so
// it is never used again.
void drop_connection(py::handle proxy) {
    py::object tls = proxy.attr("_tls");
    py::object conn = py::getattr(tls, "connection", py::none());
    if (conn.is_none()) return;
    try {
        py::delattr(tls, "connection");
        conn.attr("close")();
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
}

// Bounds each read and write on `fd` (the interpreter's own handshake code
// reads and writes it) to `span`, at least a microsecond: 0 lifts the bound.
void bound_socket(int fd, SteadyClock::duration span) {
    const auto us = std::max<long long>(1, std::chrono::duration_cast<std::chrono::microseconds>(span).count());
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Lifts that bound: the calls' own waits are poll()s with the deadline.
void unbound_socket(int fd) {
    timeval tv{};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A Unix stream socket connected to `path`. While the manager's queue of
// connections waiting to be accepted is full, connect() waits: it is tried
// in short spans until the deadline or the loss.
UniqueFd connect_unix(const std::string& path, SteadyClock::time_point deadline, Waited& failed) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        failed = {Outcome::Failed, ENAMETOOLONG};
        return {};
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    // A name in the abstract namespace (a leading NUL) is its bytes exactly.
    bool abstract = !path.empty() && path[0] == '\0';
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1));
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        failed = {Outcome::Failed, errno};
        return {};
    }
    for (;;) {
        if (shared_state_lost()) {
            failed = {Outcome::Lost, 0};
            return {};
        }
        const SteadyClock::duration left = deadline - SteadyClock::now();
        if (left <= SteadyClock::duration::zero()) {
            failed = {Outcome::TimedOut, 0};
            return {};
        }
        bound_socket(fd.get(), std::min<SteadyClock::duration>(left, kConnectTry));
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
        if (errno != EAGAIN && errno != EINTR && errno != EINPROGRESS) {
            failed = {Outcome::Failed, errno};
            return {};
        }
    }
}

// The request of a call, as the proxy's connection sends it: the
// pickler's buffer, read in place (a large table is not copied once more).
class Pickled {
public:
    explicit Pickled(py::handle request)
        : buf_(interp::multiprocessing_forking_pickler.get().attr("dumps")(request)) {
        if (PyObject_GetBuffer(buf_.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    }
    ~Pickled() { PyBuffer_Release(&view_); }  // GIL held
    Pickled(const Pickled&) = delete;
    Pickled& operator=(const Pickled&) = delete;
    // Stays valid while this lives, with or without the GIL.
    std::string_view bytes() const { return {static_cast<const char*>(view_.buf), static_cast<size_t>(view_.len)}; }

private:
    py::object buf_;
    Py_buffer view_;
};

// Sends `request` on `fd` and reads its answer ("#RETURN" and the result, or
// the kind of error and its value); on anything else the connection of
// `proxy` is dropped and the failure raised. GIL held.
py::object exchange(py::handle proxy, int fd, py::handle request, Deadline deadline) {
    std::string answer;
    Waited w;
    {
        Pickled data(request);
        py::gil_scoped_release nogil;
        w = send_message(fd, data.bytes(), deadline);
        if (w.outcome == Outcome::Done) w = recv_message(fd, answer, deadline);
    }
    if (w.outcome != Outcome::Done) {
        drop_connection(proxy);
        raise_for(w);
    }
    py::tuple reply = interp::pickle_loads(py::bytes(answer));
    py::object kind = reply[0], result = reply[1];
    if (kind.equal(py::str("#RETURN"))) return result;
    py::object error = interp::multiprocessing_convert_to_error(kind, result);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// The name the manager gives the thread that serves this connection, as the
// proxy's own connect gives it.
py::str connection_name() {
    py::str name = interp::multiprocessing_current_process().attr("name");
    py::str thread = interp::threading_current_thread().attr("name");
    if (!thread.equal(py::str("MainThread"))) name = py::str(name + py::str("|") + thread);
    return name;
}

void connect_within(py::handle proxy, SteadyClock::time_point deadline) {
    if (shared_state_lost()) throw SharedStateLost();
    // The service's manager listens on a Unix socket (the default here).
    std::string path = fs_path(proxy.attr("_token").attr("address"));
    py::object authkey = proxy.attr("_authkey");
    Waited failed;
    UniqueFd fd;
    {
        py::gil_scoped_release nogil;
        fd = connect_unix(path, deadline, failed);
        // The manager's challenge comes first: its wait is the one most
        // likely to meet a manager that does not answer.
        if (fd) {
            Outcome o = wait_for(fd.get(), POLLIN, deadline);
            if (o != Outcome::Done) {
                failed = {o, 0};
                fd.reset();
            }
        }
    }
    if (!fd) raise_for(failed);
    // The handshake is the interpreter's (its digest may change with the
    // interpreter); each of its reads and writes is bounded by what is left.
    bound_socket(fd.get(), deadline - SteadyClock::now());
    int raw = fd.get();
    py::object conn = interp::multiprocessing_connection(raw);
    fd.release();  // the connection's now
    try {
        interp::multiprocessing_answer_challenge(conn, authkey);
        interp::multiprocessing_deliver_challenge(conn, authkey);
    } catch (py::error_already_set& e) {
        bool timed_out = e.matches(PyExc_BlockingIOError);
        conn.attr("close")();
        if (!timed_out) throw;
        raise_for({Outcome::TimedOut, 0});
    }
    unbound_socket(raw);
    py::object tls = proxy.attr("_tls");
    tls.attr("connection") = conn;
    exchange(proxy, raw,
             py::make_tuple(py::none(), py::str("accept_connection"), py::make_tuple(connection_name()), py::dict()),
             deadline);
}

// The call on this thread's connection (made first, within the limit, when
// the thread has none), its answer waited for until `deadline`.
py::object call_within(py::handle proxy, const char* method, py::tuple args, Deadline deadline) {
    if (shared_state_lost()) throw SharedStateLost();
    py::object conn = thread_connection(proxy);
    if (conn.is_none()) {
        connect_within(proxy, limit_deadline());
        conn = thread_connection(proxy);
    }
    int fd = conn.attr("fileno")().cast<int>();
    return exchange(proxy, fd, py::make_tuple(proxy.attr("_id"), py::str(method), args, py::dict()), deadline);
}

}  // namespace

SharedStateTimeout::SharedStateTimeout()
    : SharedStateError("the shared state did not answer within " + shared_state_limit_text() + " s") {}

SharedStateLost::SharedStateLost() : SharedStateError("the shared state is unreachable") {}

std::string shared_state_limit_text() {
    char text[32];
    std::snprintf(text, sizeof text, "%g", settings().shared_state_timeout);
    return text;
}

py::object shared_call(py::handle proxy, const char* method, py::tuple args) {
    if (!is_proxy(proxy)) return proxy.attr(method)(*args);
    return call_within(proxy, method, std::move(args), limit_deadline());
}

py::object shared_get(py::handle ns, const char* name) {
    if (!is_proxy(ns)) return ns.attr(name);
    return call_within(ns, "__getattribute__", py::make_tuple(py::str(name)), limit_deadline());
}

void shared_set(py::handle ns, const char* name, py::handle value) {
    if (!is_proxy(ns)) {
        ns.attr(name) = value;
        return;
    }
    call_within(ns, "__setattr__", py::make_tuple(py::str(name), value), while_alive());
}

py::object shared_probe(py::handle proxy, const char* method) {
    try {
        return shared_call(proxy, method);
    } catch (const SharedStateTimeout&) {
        if (watcher.load() == ::getpid()) silence.raise();
        throw;
    }
}

void shared_connect(py::handle proxy) {
    if (!is_proxy(proxy)) return;
    // The connection this thread may hold could be a copy a forked process
    // inherited, which its parent uses too.
    drop_connection(proxy);
    connect_within(proxy, limit_deadline());
}

void watch_for_silence() {
    silence.make();
    lost.make();
    watcher.store(::getpid());
    watching.store(true);
}

void watch_ended() { watching.store(false); }

int shared_state_silence_fd() { return silence.fd(); }

void declare_shared_state_lost() { lost.raise(); }

bool shared_state_lost() { return lost.raised(); }

bool shared_state_failing() { return lost.raised() || silence.raised(); }

int shared_state_lost_fd() { return lost.fd(); }

}  // namespace orv::core
