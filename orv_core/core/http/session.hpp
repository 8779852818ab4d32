#pragma once
// The service's one HTTP client, on libcurl. A Session ignores the
// environment's proxy, certificate and credential settings (no netrc); the
// only proxies it uses are those a request names, chosen by the target's
// scheme. TLS is verified (settings().ca_file may name a CA bundle; each
// bundle's trust store is read once and shared by all sessions, and read
// again when it changes: shared_setup.hpp), time-outs
// are a connect time-out and a per-read time-out that also asks an answer,
// once begun, to keep coming at kMinTransferRate (a total only where a
// request asks for one), redirects are followed, and cookies received are
// kept for the session's later requests.
//
// An answer's body is bounded: past max_answer_bytes decoded bytes (gzip and
// deflate undone) the transfer stops and the request fails. A failed answer
// (a status that is not 20x, other than a redirect that is followed) is
// judged by its status alone: its transfer stops at the bound too, but the
// answer stands, holding the body as far as the bound. A redirect that
// leaves the request's origin (another host or port, or https to http) is
// not followed when the request carries credentials: cookies of its own, a
// body, a query, user information in its URL, or an Authorization or Cookie
// header; the request fails naming the refused target. A 301, 302 or 303
// that turns the request into a GET drops its body with the body's headers,
// as requests does.
//
// The header lines of an answer (status lines, the headers of interim and
// redirect answers, and the trailer lines of a chunked body) are bounded
// too, by kMaxHeaderBytes per transfer; trailer lines are counted, not kept.
//
// What goes on the wire mirrors the requests library the back end was built
// against: the headers "Accept: */*", "Accept-Encoding: gzip, deflate" and
// "Connection: keep-alive" unless the caller gives (or removes) them; no
// User-Agent unless the caller gives one (every caller of the service does);
// HTTP/1.1 only; the URL re-quoted as requests re-quotes it.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::core::http {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A proxy map: the proxy URL for "http" and for "https" targets; nullopt
// (or an empty text) means a direct connection for that scheme.
struct ProxyMap {
    std::optional<std::string> http, https;
};

// Seconds; a value <= 0 (or NaN) means no limit, and one above
// kMaxTimeLimit (time_limit.hpp) counts as that.
struct Timeout {
    double connect = 0;
    // Each wait for data once connected, and the span over which an answer
    // that has begun must move kMinTransferRate bytes a second.
    double read = 0;
    // The whole request, redirects included (for callers that must not wait
    // on an answer that trickles in for ever).
    double total = 0;
};

// The most bytes of header, status and trailer lines one transfer (one hop
// of a request) accepts; past it the request fails (AnswerTooLarge).
inline constexpr size_t kMaxHeaderBytes = 64 << 10;

// The slowest an answer may come once it has begun, in bytes a second over
// each span of the read time-out: fewer ends the transfer as a read time-out
// does. An ordinary link, however slow (a 1 MB list over a minute), moves
// far more; a peer that trickles its answer moves less. With the answer's
// bound it bounds a transfer in time: the wait for the answer, then at most
// (bound + header lines) / kMinTransferRate seconds, plus one span.
inline constexpr long long kMinTransferRate = 1024;

// Lets another thread give a request up: cancel() ends the transfer under
// way at once (it is woken from its wait), and the request fails with
// ErrorKind::Cancelled; a request that has not begun fails as it begins.
// Shared by the thread that makes the request and the one that gives it up.
class Cancellation {
public:
    void cancel();
    bool cancelled() const { return cancelled_.load(); }

private:
    friend class Session;
    // The transfer under way (a libcurl multi handle), to be woken.
    void attach(void* multi);
    void detach();

    std::mutex mutex_;
    void* waiting_ = nullptr;
    std::atomic<bool> cancelled_{false};
};

struct Request {
    std::string method = "GET";
    std::string url;
    // Already encoded query text (form_encode of pairs, or a caller's own
    // text), appended to the URL's query with "&" or "?".
    std::string params;
    // Header values travel as given (bytes); a later name (compared without
    // regard to case) replaces an earlier one and the defaults above.
    Pairs headers;
    // Default header names (any case) not to send at all.
    std::vector<std::string> removed_headers;
    // Cookies sent with this request only; a value of nullopt sends the bare
    // name. Cookies the session received are sent as well.
    std::vector<std::pair<std::string, std::optional<std::string>>> cookies;
    // Exactly one body kind, or none:
    std::optional<Pairs> form;         // encoded as the interpreter's urlencode/quote_plus does
    std::optional<std::string> json;   // JSON text; Content-Type application/json unless given
    std::optional<std::string> raw;    // sent as is, no Content-Type added
    ProxyMap proxies;
    Timeout timeout;
    bool verify = true;
    // CA bundle for this request; empty: settings().ca_file, and when that is
    // empty too, the system's store.
    std::string ca_file;
    bool allow_redirects = true;
    // The longest answer body accepted, in decoded bytes; nullopt:
    // settings().max_answer_bytes.
    std::optional<long long> max_answer_bytes;
    // Set: another thread may give the request up.
    std::shared_ptr<Cancellation> cancellation;
    // A request that sends and reads little and that many threads make at
    // once (a GeoIP look-up): libcurl's buffers, which it holds for the whole
    // transfer, the wait for the answer included, at kSmallSendBuffer and
    // kSmallReceiveBuffer rather than 64 and 16 KiB. Its answer comes in
    // more pieces, each checked against the bounds as before.
    bool small_buffers = false;
};

// The buffers of a request with small_buffers: sending, libcurl's least (it
// copies the request head there to send it over TLS), and receiving, a
// GeoIP record's answer in one piece.
inline constexpr long kSmallSendBuffer = 16 << 10;
inline constexpr long kSmallReceiveBuffer = 4 << 10;

struct Response {
    long status_code = 0;
    std::string reason;
    std::string url;   // after redirects
    Pairs headers;     // the final response's headers, in order (bytes as received)
    std::string body;  // raw bytes (content codings gzip/deflate removed); a failed answer's up to the bound
    // The service's success rule: the decimal status text begins with "20".
    bool success() const;
    // "<Response [N]>"
    std::string repr() const;
    // First value of a header, compared without regard to case; "" if absent.
    std::string header(std::string_view name) const;
};

enum class ErrorKind {
    Proxy,
    Connection,
    ConnectTimeout,
    ReadTimeout,
    SSL,
    TooManyRedirects,
    InvalidURL,
    Other,
    InvalidHeader,  // a header, cookie or method that would break the request line
    AnswerTooLarge,   // the body passed the request's bound, or the header lines kMaxHeaderBytes
    RedirectRefused,  // a redirect that would take the request's credentials elsewhere
    Cancelled,        // given up by another thread (Cancellation)
};

// what() begins with the kind's name as the service's category rule looks
// for it: "ProxyError: ...", "ConnectionError: ...", "ConnectTimeout: ...",
// "ReadTimeout: ... Read timed out. ..." (also "Request timed out." for the
// total bound), "SSLError: ...", "AnswerTooLarge: ...", "RedirectRefused: ...",
// "Cancelled: ...".
// Only the first three carry the words "ProxyError", "ConnectionError",
// "ConnectTimeout".
struct Error : std::runtime_error {
    Error(ErrorKind k, const std::string& what) : std::runtime_error(what), kind(k) {}
    ErrorKind kind;
};

// libcurl's process-wide start-up. Call once before any thread makes a
// request (the module's binder does, at import); later calls do nothing.
void global_init();

class Session {
public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Performs the request; throws Error. Releases the GIL if the caller
    // holds it. Calls from several threads are serialised. Each step of the
    // transfer runs in a core::TlsSection, the waits between them outside.
    Response request(const Request& req);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The interpreter's urllib.parse.quote_plus of bytes (safe: letters, digits,
// "_.-~"; space becomes "+").
std::string quote_plus(std::string_view text);
// urlencode of pairs with quote_plus, joined by "&".
std::string form_encode(const Pairs& pairs);
// The interpreter's urllib.parse.quote of bytes: letters, digits, "_.-~" and
// the characters of `safe` stay, every other byte becomes "%XX".
std::string quote(std::string_view text, std::string_view safe);

// The service's success rule for a status code: its decimal text begins
// with "20" (200 to 209).
bool is_success_status(long status_code);

// The service's category rule for a failed request: "network" when the
// error's text contains "ProxyError", "ConnectionError" or "ConnectTimeout"
// (anywhere, case-sensitive), otherwise `fallback`.
std::string_view error_category(std::string_view error_text, std::string_view fallback);

// The URL as requests prepares it before sending: scheme and host lower-cased,
// "/" for an empty path, params appended to the query, invalid characters of
// path and query percent-encoded, escapes of unreserved characters decoded,
// the fragment dropped. Throws Error (InvalidURL) for a URL requests refuses.
std::string prepare_url(std::string_view url, std::string_view params = {});

}  // namespace orv::core::http
