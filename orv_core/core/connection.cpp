/*
 * Reads requests from a client socket and writes replies to it, with the GIL released while
 * waiting, and lets a closing server interrupt its connections. Each ClientConnection registers
 * itself in a process-wide list. close_server marks its server as closing and shuts down that
 * server's sockets, so blocked polls wake, and every later wait throws ServerClosing. read_request
 * gathers bytes until the frame looks complete, and send_all writes, waiting on the socket
 * whenever its buffer is full.
 */
#include "orv_core/core/connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <vector>

#include "orv_core/core/framing.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/settings.hpp"
#include "orv_core/core/time_limit.hpp"

namespace orv::core {

namespace {

// Connections waiting on their clients, and servers being closed. Touched
// only with the GIL; never destroyed, as they are used until the process ends.
std::vector<ClientConnection*>& open_connections() {
    static auto* all = new std::vector<ClientConnection*>();
    return *all;
}

std::vector<PyObject*>& closing_servers() {
    static auto* all = new std::vector<PyObject*>();
    return *all;
}

[[noreturn]] void raise_timeout() {
    PyErr_SetString(PyExc_TimeoutError, "timed out");
    throw py::error_already_set();
}

}  // namespace

// A negative max_request_bytes becomes 0, and a server timeout of None leaves idle_seconds unset,
// so the read waits without end for the client's first bytes.
ReadLimits server_read_limits(py::handle server) {
    const Settings& settings = core::settings();
    ReadLimits limits{static_cast<size_t>(std::max(0LL, settings.max_request_bytes)), std::nullopt,
                      clamp_time_limit(settings.frame_settle_wait, 0)};
    py::object timeout = server.attr("timeout");
    if (!timeout.is_none()) limits.idle_seconds = checked_time_limit(timeout.cast<double>(), "the server's timeout");
    return limits;
}

RequestTooLarge::RequestTooLarge(size_t limit)
    : std::runtime_error("the request is longer than " + std::to_string(limit) + " bytes") {}

ServerClosing::ServerClosing() : std::runtime_error("the server is shutting down") {}

// A closed Python socket reports fileno() -1, hence EBADF. A connection accepted while its server
// is already closing starts out closing, so its first wait throws ServerClosing instead of
// blocking.
ClientConnection::ClientConnection(py::handle server, py::handle sock)
    : server_(server.ptr()), fd_(sock.attr("fileno")().cast<int>()) {
    if (fd_ < 0) raise_os_error(EBADF);
    auto& closing = closing_servers();
    closing_ = std::find(closing.begin(), closing.end(), server_) != closing.end();
    open_connections().push_back(this);
}

ClientConnection::~ClientConnection() {
    auto& all = open_connections();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

void ClientConnection::begin_close(py::handle server) {
    closing_servers().push_back(server.ptr());
    for (ClientConnection* c : open_connections()) {
        if (c->server_ != server.ptr()) continue;
        // The flag is set before the shutdown, so a poll that the shutdown wakes already sees it.
        c->closing_ = true;
        ::shutdown(c->fd_, SHUT_RDWR);
    }
}

void ClientConnection::end_close(py::handle server) {
    auto& closing = closing_servers();
    closing.erase(std::remove(closing.begin(), closing.end(), server.ptr()), closing.end());
}

void close_server(py::handle server, const std::function<void()>& before_join) {
    ClientConnection::begin_close(server);
    // End runs end_close even when before_join or server_close throws, so the server never stays
    // listed as closing.
    struct End {
        py::handle server;
        ~End() { ClientConnection::end_close(server); }
    } end{server};
    // before_join runs after every connection of the server has been shut down and before the
    // mixin's server_close.
    if (before_join) before_join();
    interp::socketserver_threading_mixin.get().attr("server_close")(server);
}

int ClientConnection::poll_for(short events, std::optional<double> seconds) const {
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so a poll restarted after EINTR waits only for what is left.
    // Rounding up means 0.4 ms left becomes 1 ms, not a 0 ms busy loop. With no seconds, ms stays
    // -1 and the poll waits without end.
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(seconds.value_or(0)));
    for (;;) {
        int ms = -1;
        if (seconds) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            ms = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
        }
        pollfd p{fd_, events, 0};
        int rc = ::poll(&p, 1, ms);
        if (rc >= 0 || errno != EINTR) return rc;
    }
}

bool ClientConnection::wait_for(short events, std::optional<double> seconds) {
    if (closing_) throw ServerClosing();
    int rc, err;
    {
        py::gil_scoped_release nogil;
        rc = poll_for(events, seconds);
        // errno is saved before the GIL is taken back, which may change it.
        err = errno;
    }
    // A wake caused by the shutdown turns into ServerClosing rather than readiness.
    if (closing_) throw ServerClosing();
    if (rc < 0) raise_os_error(err);
    return rc > 0;
}

std::string ClientConnection::read_request(const ReadLimits& limits) {
    static constexpr size_t kChunk = 32768;
    enum class Outcome { Complete, TimedOut, Failed } outcome = Outcome::Complete;
    int err = 0;
    std::string message;
    {
        // Reading runs without the GIL from the first wait to the last byte,
        // so that many clients sending at once hold up no other thread.
        py::gil_scoped_release nogil;
        FrameScanner scanner;
        char buf[kChunk];
        bool settling = false;
        for (;;) {
            if (closing_) throw ServerClosing();
            int rc = poll_for(POLLIN, settling ? std::optional<double>(limits.settle_seconds) : limits.idle_seconds);
            if (closing_) throw ServerClosing();
            // rc 0 during the settle wait means no more bytes came after a closing brace, so the
            // frame counts as complete.
            if (rc <= 0) {
                // At the settle wait the frame is complete as it stands.
                if (rc < 0) outcome = Outcome::Failed, err = errno;
                else if (!settling) outcome = Outcome::TimedOut;
                break;
            }
            // MSG_DONTWAIT keeps a spurious wake from blocking the recv.
            ssize_t n = ::recv(fd_, buf, kChunk, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                outcome = Outcome::Failed, err = errno;
                break;
            }
            // The peer closed its side; what has been read so far is returned.
            if (n == 0) break;
            // The check comes before the append, so message never holds more than max_bytes.
            if (message.size() + static_cast<size_t>(n) > limits.max_bytes) throw RequestTooLarge(limits.max_bytes);
            std::string_view chunk(buf, static_cast<size_t>(n));
            message.append(chunk);
            scanner.feed(chunk);
            // A chunk ending in '}' ends the read at once when the scanner finds nothing
            // unfinished. Otherwise the next wait lasts only settle_seconds, and a chunk not
            // ending in '}' brings back the idle wait.
            settling = chunk.back() == '}';
            if (settling && !scanner.unfinished()) break;
        }
    }
    // The Python exceptions are raised only here, once the GIL is held again.
    if (outcome == Outcome::TimedOut) raise_timeout();
    if (outcome == Outcome::Failed) raise_os_error(err);
    return message;
}

// MSG_NOSIGNAL turns a closed peer into an EPIPE OSError instead of SIGPIPE. Each full buffer gets
// a fresh idle_seconds wait, and wait_for throws ServerClosing if the server is closing.
void ClientConnection::send_all(std::string_view data, std::optional<double> idle_seconds) {
    while (!data.empty()) {
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) raise_os_error(errno);
        if (!wait_for(POLLOUT, idle_seconds)) raise_timeout();
    }
}

}  // namespace orv::core
