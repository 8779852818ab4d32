#include "orv_core/core/http/transfer.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

namespace orv::core::http::detail {

void Transfer::receive(size_t bytes) {
    touch();
    if (!answer_begun) {
        answer_begun = true;
        span_start = last_activity;
        span_start_moved = moved();
    }
    received += static_cast<long long>(bytes);
}

size_t on_header(char* buf, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const size_t len = size * n;
    t->receive(len);
    t->header_bytes += len;
    if (t->header_bytes > kMaxHeaderBytes) {
        t->headers_too_large = true;
        return 0;  // libcurl ends the transfer
    }
    std::string_view line(buf, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (t->in_trailers) return len;  // what requests does with trailers: nothing
    Response& r = *t->resp;
    if (line.empty()) {
        // The end of a response's header lines: after an interim 1xx another
        // response follows, after any other only trailer lines can.
        if (t->status < 100 || t->status >= 200) t->in_trailers = true;
        return len;
    }
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        // A new response begins (an interim 1xx): keep only the last.
        r.headers.clear();
        r.body.clear();
        r.reason.clear();
        auto sp1 = line.find(' ');
        t->status = 0;
        if (sp1 != std::string_view::npos) {
            for (size_t i = sp1 + 1; i < line.size() && i < sp1 + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
                t->status = t->status * 10 + (line[i] - '0');
            auto sp2 = line.find(' ', sp1 + 1);
            if (sp2 != std::string_view::npos) {
                auto reason = line.substr(sp2 + 1);
                while (!reason.empty() && (reason.front() == ' ' || reason.front() == '\t'))
                    reason.remove_prefix(1);
                while (!reason.empty() && (reason.back() == ' ' || reason.back() == '\t'))
                    reason.remove_suffix(1);
                r.reason = std::string(reason);
            }
        }
        return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !r.headers.empty()) {
        // obsolete line folding: the line continues the previous value
        auto more = line;
        while (!more.empty() && (more.front() == ' ' || more.front() == '\t')) more.remove_prefix(1);
        r.headers.back().second += ' ';
        r.headers.back().second += std::string(more);
        return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    auto name = line.substr(0, colon);
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    r.headers.emplace_back(std::string(name), std::string(value));
    return len;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool Transfer::judged_by_status() const {
    if (is_success_status(status)) return false;
    return !(follows_redirects && is_redirect(status) && !resp->header("Location").empty());
}

// Called with decoded bytes: a small compressed answer that inflates past the
// bound stops here, before it is held. A failed answer (an error page) stops
// there too, but stands: nobody reads more of it than its status.
size_t on_body(char* buf, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const size_t len = size * n;
    t->receive(len);
    if (static_cast<unsigned long long>(t->max_body) < t->resp->body.size() + len) {
        if (t->judged_by_status()) {
            t->resp->body.append(buf, static_cast<size_t>(t->max_body) - t->resp->body.size());
            t->failed_body_cut = true;
        } else {
            t->too_large = true;
        }
        return 0;  // libcurl ends the transfer
    }
    t->resp->body.append(buf, len);
    return len;
}

// A new socket for a new connection (the first, or one after a redirect):
// the connect phase starts again.
int on_sockopt(void* ud, curl_socket_t fd, curlsocktype) {
    auto* t = static_cast<Transfer*>(ud);
    t->connected = false;
    t->tcp_seen = false;
    struct stat st {};
    if (::fstat(fd, &st) == 0) t->sockets.emplace_back(fd, st.st_ino);
    return CURL_SOCKOPT_OK;
}

bool tcp_connected(const Transfer& t) {
    for (auto [fd, ino] : t.sockets) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_ino != ino) continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
    }
    return false;
}

// The connection is up (new or reused, handshakes done): from here on the
// read time-out counts.
int on_prereq(void* ud, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(ud);
    t->connected = true;
    t->sockets.clear();
    t->touch();
    return CURL_PREREQFUNC_OK;
}

// The per-read time-out: no byte sent or received for read_timeout seconds
// once the TCP connection is up; and, once the answer has begun, fewer than
// kMinTransferRate bytes a second over a span of read_timeout seconds (spans
// counted one after the other from its first byte). libcurl calls this at
// least once a second.
int on_progress(void* ud, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(ud);
    if (t->timeout.read <= 0) return 0;
    if (!t->connected) {
        if (!t->tcp_seen) {
            if (!tcp_connected(*t)) return 0;  // the connect time-out's phase
            t->tcp_seen = true;  // handshakes (TLS, proxy tunnel) run under the read clock
            t->touch();
        }
    }
    if (dlnow != t->last_dl || ulnow != t->last_ul) {
        t->last_dl = dlnow;
        t->last_ul = ulnow;
        t->touch();
    }
    const auto now = Clock::now();
    auto idle = std::chrono::duration<double>(now - t->last_activity).count();
    if (idle >= t->timeout.read) {
        t->read_timed_out = true;
        return 1;
    }
    if (t->answer_begun && std::chrono::duration<double>(now - t->span_start).count() >= t->timeout.read) {
        const double needed = static_cast<double>(kMinTransferRate) * t->timeout.read;
        if (static_cast<double>(t->moved() - t->span_start_moved) < needed) {
            t->too_slow = true;
            return 1;
        }
        t->span_start = now;
        t->span_start_moved = t->moved();
    }
    return 0;
}

}  // namespace orv::core::http::detail
