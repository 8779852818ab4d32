#pragma once
// Inside the HTTP client: the state of one transfer with libcurl's callbacks,
// the checks of a request's header parts and method, and the mapping of
// libcurl's failures to the client's errors.
#include <curl/curl.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orv_core/core/http/session.hpp"

namespace orv::core::http::detail {

using Clock = std::chrono::steady_clock;

// State of one transfer, reached from libcurl's callbacks.
struct Transfer {
    Response* resp = nullptr;
    Timeout timeout;             // the request's, within the range the clock converts
    bool total_first = false;    // what is left of the total ends before the connect time-out
    long long max_body = 0;      // the body's bound in decoded bytes
    bool too_large = false;      // the body passed it: the transfer was stopped
    bool follows_redirects = false;  // a redirect answer with a Location leads to the next hop
    // A failed answer's body reached the bound: the transfer was stopped
    // there, and the answer stands as it is (judged by its status).
    bool failed_body_cut = false;
    // Header lines of every response of this transfer (interim ones
    // included), its trailer lines and status lines, against
    // kMaxHeaderBytes.
    size_t header_bytes = 0;
    bool headers_too_large = false;
    long status = 0;             // of the response whose header lines are being read
    bool in_trailers = false;    // the final response's header lines have ended
    bool connected = false;      // the request may be sent: the read clock runs
    bool read_timed_out = false;
    // The answer's progress: bytes received (header lines, decoded body),
    // and the span of the read time-out being counted, from the answer's
    // first byte on.
    long long received = 0;
    bool answer_begun = false;
    Clock::time_point span_start{};
    long long span_start_moved = 0;
    bool too_slow = false;       // a span moved fewer than kMinTransferRate bytes a second
    bool cancelled = false;      // given up by another thread (Cancellation)
    // Sockets of the connection being set up, with their inode: a number that
    // libcurl closed and something else reused is not mistaken for them.
    std::vector<std::pair<curl_socket_t, ino_t>> sockets;
    bool tcp_seen = false;
    Clock::time_point last_activity{};
    curl_off_t last_dl = -1, last_ul = -1;

    void touch() { last_activity = Clock::now(); }
    // Bytes moved either way: received, and the request's body sent.
    long long moved() const { return received + (last_ul > 0 ? last_ul : 0); }
    // Counts `bytes` received; the first of them begins the answer.
    void receive(size_t bytes);
    // The answer being read is the request's last and not a success: what
    // becomes of the request follows from its status, not from its body.
    bool judged_by_status() const;
};

// The redirect answers followed (when the request allows it and the answer
// names its Location).
bool is_redirect(long status);

// libcurl's callbacks; their user data is the Transfer.
size_t on_header(char* buf, size_t size, size_t n, void* ud);
size_t on_body(char* buf, size_t size, size_t n, void* ud);
int on_sockopt(void* ud, curl_socket_t fd, curlsocktype);
int on_prereq(void* ud, char*, char*, int, int);
int on_progress(void* ud, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow);

// True once one of the sockets being connected has its TCP connection up.
bool tcp_connected(const Transfer& t);

// The error for a transfer that failed with `rc`, named as the service's
// category rule looks for it.
Error transfer_error(CURLcode rc, const char* errbuf, const Transfer& t, const std::string& url, bool proxied);

// A redirect to `target` not followed, since it would take the credentials
// of the request for `url` elsewhere.
Error redirect_refused(const std::string& target, const std::string& url);

// Throw Error (InvalidHeader) for a header name or value, or a method, that
// would break the request.
void check_header_part(std::string_view name, std::string_view value);
void check_method(std::string_view method);

}  // namespace orv::core::http::detail
