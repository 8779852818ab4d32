#pragma once
// The service's one HTTP client, on libcurl. A Session ignores the
// environment's proxy, certificate and credential settings (no netrc); the
// only proxies it uses are those a request names, chosen by the target's
// scheme. TLS is verified (settings().ca_file may name a CA bundle), time-outs
// are a connect time-out and a per-read time-out (not a total), redirects are
// followed, and cookies received are kept for the session's later requests.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::core::http {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A proxy map: the proxy URL for "http" and for "https" targets; nullopt
// means a direct connection for that scheme.
struct ProxyMap {
    std::optional<std::string> http, https;
};

// Seconds; a value <= 0 means no limit.
struct Timeout {
    double connect = 0;
    double read = 0;
};

struct Request {
    std::string method = "GET";
    std::string url;
    Pairs headers;
    Pairs cookies;
    // Exactly one body kind, or none:
    std::optional<Pairs> form;         // encoded as the interpreter's urlencode/quote_plus does
    std::optional<std::string> json;   // JSON text; Content-Type application/json unless given
    std::optional<std::string> raw;    // sent as is, no Content-Type added
    ProxyMap proxies;
    Timeout timeout;
    bool verify = true;
    bool allow_redirects = true;
};

struct Response {
    long status_code = 0;
    std::string reason;
    std::string url;   // after redirects
    Pairs headers;     // the final response's headers, in order
    std::string body;  // raw bytes
    // The service's success rule: the decimal status text begins with "20".
    bool success() const;
    // "<Response [N]>"
    std::string repr() const;
};

enum class ErrorKind { Proxy, Connection, ConnectTimeout, ReadTimeout, SSL, TooManyRedirects, InvalidURL, Other };

// what() begins with the kind's name as the service's category rule looks
// for it: "ProxyError: ...", "ConnectionError: ...", "ConnectTimeout: ...",
// "ReadTimeout: ... Read timed out. ...", "SSLError: ...".
struct Error : std::runtime_error {
    Error(ErrorKind k, const std::string& what) : std::runtime_error(what), kind(k) {}
    ErrorKind kind;
};

class Session {
public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Performs the request; throws Error. Releases the GIL if the caller holds it.
    Response request(const Request& req);

private:
    struct Impl;
    Impl* impl_;
};

// The interpreter's urllib.parse.quote_plus (safe: letters, digits, "_.-~").
std::string quote_plus(std::string_view text);
// urlencode of pairs with quote_plus, joined by "&".
std::string form_encode(const Pairs& pairs);

}  // namespace orv::core::http
