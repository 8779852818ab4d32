/*
 * Decides where a message read from a socket ends, and checks whether an IPv4 address can be bound
 * and listened on now. FrameScanner keeps bracket depth and string state across chunks, so a "}"
 * at the end of a chunk ends a JSON-shaped message only once its brackets are closed.
 * qw_socket_receiver reads through the socket object's recv and asks the scanner after each chunk.
 * bind_socket tries the bind on a socket of its own and logs a failure instead of raising it.
 */
#include "orv_core/core/server/framing.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/processes/unique_fd.hpp"
#include "orv_core/core/state/log.hpp"

namespace orv::core {

void FrameScanner::feed(std::string_view chunk) {
    for (char c : chunk) {
        if (!started_) {
            // started_ stays false until a byte that is not white space arrives, so leading white
            // space is skipped even across chunk boundaries.
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
            started_ = true;
            structured_ = c == '{' || c == '[';
            // For such text structured_ is never set again, so unfinished() stays false whatever
            // bytes follow.
            if (!structured_) return;  // not JSON-shaped: the plain "}" rule applies
        }
        if (in_string_) {
            // escape_ survives a chunk boundary, so a quote right after a backslash that ended the
            // previous chunk still does not close the string; brackets inside strings never change
            // the depth.
            if (escape_) escape_ = false;
            else if (c == '\\') escape_ = true;
            else if (c == '"') in_string_ = false;
        } else if (c == '"') {
            in_string_ = true;
        } else if (c == '{' || c == '[') {
            ++depth_;
        } else if (c == '}' || c == ']') {
            // Extra closers take depth below zero, as in {}}; unfinished() needs depth above zero,
            // so such text counts as finished.
            --depth_;
        }
    }
}

py::bytes qw_socket_receiver(py::object sock) {
    static constexpr int kChunk = 32768;
    py::object recv = sock.attr("recv");
    std::string message;
    FrameScanner scanner;
    for (;;) {
        py::object chunk_obj = recv(kChunk);
        if (!PyBytes_Check(chunk_obj.ptr())) {
            // Whatever the interpreter's bytes concatenation accepts, with its own error otherwise.
            chunk_obj = py::reinterpret_steal<py::object>(PyNumber_Add(py::bytes().ptr(), chunk_obj.ptr()));
            if (!chunk_obj) throw py::error_already_set();
        }
        std::string_view chunk(PyBytes_AS_STRING(chunk_obj.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(chunk_obj.ptr())));
        message.append(chunk);
        // An empty chunk appends nothing and ends the message before the scanner sees it.
        if (chunk.empty()) break;
        scanner.feed(chunk);
        // For example, {"a":"x} ends with "}" inside an open string at depth 1, so reading goes
        // on.
        if (chunk.back() == '}' && !scanner.unfinished()) break;
    }
    return py::bytes(message);
}

bool bind_socket(py::handle host, py::handle port, py::handle log) {
    if (!PyUnicode_Check(host.ptr()))
        throw py::type_error(py_errors::not_a_host(host));
    if (!PyLong_Check(port.ptr()))
        throw py::type_error(py_errors::not_an_integer(port));

    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) raise_os_error(errno);
    int one = 1;
    if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) raise_os_error(errno);

    long long p = PyLong_AsLongLong(port.ptr());
    // A port too large for long long raises OverflowError here; it is cleared and mapped to -1, so
    // it gets the same range error as a negative port.
    if (PyErr_Occurred()) PyErr_Clear(), p = -1;
    if (p < 0 || p > 65535) {
        PyErr_SetString(PyExc_OverflowError, "bind(): port must be 0-65535.");
        throw py::error_already_set();
    }

    std::string h = utf8(host);
    std::string error;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(p));
    {
        // Released because name resolution, bind and listen may block.
        py::gil_scoped_release nogil;
        // Following the interpreter's socket conventions, an empty host means every interface and
        // "<broadcast>" means the broadcast address.
        if (h.empty()) {
            addr.sin_addr.s_addr = htonl(INADDR_ANY);
        } else if (h == "<broadcast>") {
            addr.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        } else if (inet_pton(AF_INET, h.c_str(), &addr.sin_addr) != 1) {
            addrinfo hints{}, *res = nullptr;
            hints.ai_family = AF_INET;
            int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res);
            if (rc != 0) {
                // rc is a getaddrinfo code, not an errno, so its text comes from gai_strerror.
                error = py_errors::os_error(rc, gai_strerror(rc));
            } else {
                addr.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
                freeaddrinfo(res);
            }
        }
        // listen must also succeed for the check to report true.
        if (error.empty() && (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                              ::listen(s.get(), 1024) != 0)) {
            error = py_errors::os_error(errno);
        }
    }
    // Failures to resolve, bind or listen give false and a log line, while bad argument types and
    // an out-of-range port still raise.
    if (error.empty()) return true;
    log_msg(log, "error", "network",
            fmt("An error occurred while binding the socket to {}:{}: {}", {h, std::to_string(p), error}));
    return false;
}

}  // namespace orv::core
