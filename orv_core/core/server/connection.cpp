/*
 * Reads and writes a client socket's descriptor directly, with non-blocking recv and send and with
 * poll waits that release the GIL, and lets a closing server wake the connections waiting on its
 * clients. Each ClientConnection joins a process-wide list when made and leaves it when destroyed.
 * begin_close marks every listed connection of a server as closing and shuts its socket down,
 * which ends a pending poll, and it records the server so that connections made before end_close
 * start out closing. read_frame runs the read loop and decides where a frame ends from
 * FrameScanner and the idle, settle and total deadlines. read_request_buffer adds the growth
 * policy of the buffer, and send_all shares wait_for's closing check and error mapping.
 */
#include "orv_core/core/server/connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "orv_core/core/bounds/request_buffer.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/processes/poll.hpp"
#include "orv_core/core/server/admission.hpp"
#include "orv_core/core/server/framing.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/settings/time_limit.hpp"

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

// The error is set on the interpreter and error_already_set is thrown, so pybind11 hands the
// TimeoutError to the calling Python code as it is.
[[noreturn]] void raise_timeout() {
    PyErr_SetString(PyExc_TimeoutError, "timed out");
    throw py::error_already_set();
}

// The point `seconds` from now; nothing (no limit) for nothing.
Deadline deadline_in(std::optional<double> seconds) {
    return seconds ? Deadline(deadline_after(*seconds)) : std::nullopt;
}

// The sooner of two deadlines, nothing being the latest.
Deadline sooner(const Deadline& a, const Deadline& b) {
    // When either deadline is empty the other is returned, and both empty gives no limit; for
    // example, none and now+5 gives now+5.
    if (!a || !b) return a ? a : b;
    return std::min(*a, *b);
}

}  // namespace

ReadLimits server_read_limits(py::handle server) {
    const Settings& settings = core::settings();
    // A negative max_request_bytes is clamped to 0, and then any request of one byte or more is
    // refused, because read_request_buffer throws once the needed size passes max_bytes.
    ReadLimits limits{static_cast<size_t>(std::max(0LL, settings.max_request_bytes)), std::nullopt,
                      clamp_time_limit(settings.frame_settle_wait, 0)};
    py::object timeout = server.attr("timeout");
    // A timeout of None leaves idle_seconds empty, meaning no idle limit; any other value goes
    // through checked_time_limit under that name.
    if (!timeout.is_none()) limits.idle_seconds = checked_time_limit(timeout.cast<double>(), "the server's timeout");
    return limits;
}

RequestTooLarge::RequestTooLarge(size_t limit)
    : std::runtime_error("the request is longer than " + std::to_string(limit) + " bytes") {}

ServerClosing::ServerClosing() : std::runtime_error("the server is shutting down") {}

ClientConnection::ClientConnection(py::handle server, py::handle sock)
    : server_(server.ptr()), fd_(sock.attr("fileno")().cast<int>()) {
    // A closed socket object reports a negative descriptor; it is refused with EBADF before
    // anything is registered.
    if (fd_ < 0) raise_os_error(EBADF);
    auto& closing = closing_servers();
    // A server that is between begin_close and end_close makes the new connection closing at once,
    // so its first wait throws ServerClosing instead of blocking.
    closing_ = std::find(closing.begin(), closing.end(), server_) != closing.end();
    // Registering comes last, so a constructor that throws leaves no entry behind for a destructor
    // that never runs.
    open_connections().push_back(this);
}

ClientConnection::~ClientConnection() {
    auto& all = open_connections();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

void ClientConnection::begin_close(py::handle server) {
    // Recording the server covers connections made from now until end_close; the loop below covers
    // the ones already listed.
    closing_servers().push_back(server.ptr());
    for (ClientConnection* c : open_connections()) {
        if (c->server_ != server.ptr()) continue;
        // closing_ is set before the shutdown, so a poll woken by the shutdown sees it and throws
        // ServerClosing instead of reading the end of stream.
        c->closing_ = true;
        ::shutdown(c->fd_, SHUT_RDWR);
    }
}

// Only the mark is removed; connections already marked stay closing.
void ClientConnection::end_close(py::handle server) {
    auto& closing = closing_servers();
    closing.erase(std::remove(closing.begin(), closing.end(), server.ptr()), closing.end());
}

void close_server(py::handle server, const std::function<void()>& before_join) {
    ClientConnection::begin_close(server);
    // End's destructor runs end_close even when before_join or the close throws, so the server
    // never stays listed as closing.
    struct End {
        py::handle server;
        ~End() { ClientConnection::end_close(server); }
    } end{server};
    if (before_join) before_join();
    interp::socketserver_threading_mixin.get().attr("server_close")(server);
}

bool ClientConnection::ready_by(short events, Deadline deadline) const {
    pollfd p{fd_, events, 0};
    return poll_until(p, deadline) == PollResult::Ready;
}

bool ClientConnection::wait_for(short events, Deadline deadline) {
    // Checked before the GIL is released, so a connection that is already closing never waits.
    if (closing_) throw ServerClosing();
    bool ready = false;
    int err = 0;
    {
        py::gil_scoped_release nogil;
        try {
            ready = ready_by(events, deadline);
        } catch (const PollError& e) {
            err = e.error;
        }
    }
    // Checked again after the wait because the shutdown from begin_close is what woke the poll;
    // this check comes before the error check, so closing wins over a poll error.
    if (closing_) throw ServerClosing();
    if (err) raise_os_error(err);
    return ready;
}

template <class Append>
void ClientConnection::read_frame(const ReadLimits& limits, Append&& append) {
    static constexpr size_t kChunk = 32768;
    enum class Outcome { Complete, TimedOut, Failed } outcome = Outcome::Complete;
    int err = 0;
    {
        // Reading runs without the GIL from the first wait to the last byte,
        // so that many clients sending at once hold up no other thread.
        py::gil_scoped_release nogil;
        // The total deadline is fixed once, before the loop, while the idle and settle deadlines
        // are measured anew from each wait.
        const Deadline total = deadline_in(limits.total_seconds);
        FrameScanner scanner;
        char buf[kChunk];
        bool settling = false;
        for (;;) {
            if (closing_) throw ServerClosing();
            // With idle 30, settle 0.2 and total 60, a settling wait at 59.9 s is capped to 0.1 s.
            const Deadline wait =
                sooner(settling ? deadline_in(limits.settle_seconds) : deadline_in(limits.idle_seconds), total);
            bool ready = false;
            try {
                ready = ready_by(POLLIN, wait);
            } catch (const PollError& e) {
                err = e.error;
            }
            if (closing_) throw ServerClosing();
            if (err) {
                outcome = Outcome::Failed;
                break;
            }
            // For example, with text {"a":{} the last byte is "}" but depth is 1; if nothing more
            // comes within the settle wait, the frame is Complete as it stands.
            if (!ready) {
                // At the settle wait the frame is complete as it stands.
                if (!settling) outcome = Outcome::TimedOut;
                break;
            }
            ssize_t n = ::recv(fd_, buf, kChunk, MSG_DONTWAIT);
            if (n < 0) {
                // A spurious wakeup or an interrupted recv goes back to waiting, with fresh idle
                // or settle deadlines.
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                outcome = Outcome::Failed, err = errno;
                break;
            }
            // Bytes or the client's end: the connection waits on its client
            // anew (unless the server closed it while room was short).
            request_progress();
            // The peer's close ends the frame as Complete with whatever was appended, which may be
            // nothing.
            if (n == 0) break;
            std::string_view chunk(buf, static_cast<size_t>(n));
            append(chunk);
            scanner.feed(chunk);
            // Only the latest chunk's last byte sets this, so a following chunk that does not end
            // in "}" returns the loop to the idle wait.
            settling = chunk.back() == '}';
            if (settling && !scanner.unfinished()) break;
        }
        // Runs only for a complete frame, and still without the GIL.
        if (outcome == Outcome::Complete) request_read();
    }
    // Raised only after the GIL is back, since setting an interpreter error needs it.
    if (outcome == Outcome::TimedOut) raise_timeout();
    if (outcome == Outcome::Failed) raise_os_error(err);
}

RequestBuffer ClientConnection::read_request_buffer(const ReadLimits& limits) {
    RequestBuffer message;
    read_frame(limits, [&](std::string_view chunk) {
        const size_t need = message.size() + chunk.size();
        // The size is checked before any growth, so an oversized request is refused without taking
        // more memory.
        if (need > limits.max_bytes) throw RequestTooLarge(limits.max_bytes);
        if (need > message.capacity()) {
            // Doubling, up to the bound.
            size_t capacity = RequestBuffer::storage_for(
                std::max(need, std::min(limits.max_bytes, 2 * message.capacity())));
            // This runs without the GIL, inside read_frame's released section, and it may throw to
            // refuse the request.
            if (limits.before_growing) limits.before_growing(capacity);
            message.reserve(capacity);
        }
        message.append(chunk);
    });
    return message;
}

void ClientConnection::send_all(std::string_view data, std::optional<double> idle_seconds,
                                std::optional<double> total_seconds) {
    const Deadline total = deadline_in(total_seconds);
    while (!data.empty()) {
        // MSG_DONTWAIT keeps the call from blocking, so all waiting happens in wait_for;
        // MSG_NOSIGNAL turns a closed peer into an EPIPE OSError instead of SIGPIPE.
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            // After a partial send, the bytes already sent are dropped and the rest is tried again
            // at once.
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) raise_os_error(errno);
        // The idle deadline restarts at each wait for room while the total stays fixed; a false
        // result from wait_for becomes TimeoutError.
        if (!wait_for(POLLOUT, sooner(deadline_in(idle_seconds), total))) raise_timeout();
    }
}

}  // namespace orv::core
