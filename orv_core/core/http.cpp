/*
 * Sends HTTP requests through one libcurl easy handle per Session, shaping URLs, headers, bodies,
 * time-outs and error texts the way the requests library does. Session::request first validates
 * the method and prepares the URL with prepare_url, which splits, escapes and dot-resolves it. It
 * then merges the headers and builds the body and cookie line, so bad input throws before any
 * network work. The transfer runs under the session's mutex, with the GIL released when held; the
 * libcurl callbacks share a Transfer record that collects the response and drives the read clock.
 * A libcurl failure is mapped by make_error to an Error named after requests' exceptions.
 */
#include "orv_core/core/http.hpp"

#include <Python.h>
#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

#include "orv_core/core/settings.hpp"
#include "orv_core/core/text.hpp"

namespace orv::core::http {

namespace {

using Clock = std::chrono::steady_clock;

// ASCII-only case-insensitive equality; bytes outside A-Z must match exactly.
bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool is_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_hex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
bool is_unreserved(unsigned char c) {
    return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
constexpr char kHexUpper[] = "0123456789ABCDEF";

void append_escape(std::string& out, unsigned char c) {
    out += '%';
    out += kHexUpper[c >> 4];
    out += kHexUpper[c & 15];
}

// Characters a URL component may hold unescaped, as urllib3 defines them.
bool is_sub_delim(unsigned char c) {
    return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
           c == '+' || c == ',' || c == ';' || c == '=';
}
bool userinfo_char(unsigned char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; }
bool path_char(unsigned char c) { return userinfo_char(c) || c == '@' || c == '/'; }
bool query_char(unsigned char c) { return path_char(c) || c == '?'; }

// "%" at i followed by two hex digits.
bool valid_escape(std::string_view s, size_t i) {
    return s[i] == '%' && i + 2 < s.size() && is_hex(static_cast<unsigned char>(s[i + 1])) &&
           is_hex(static_cast<unsigned char>(s[i + 2]));
}

// urllib3's encoding of invalid characters: when every "%" starts a valid
// escape the escapes are kept (upper-cased), otherwise every "%" is escaped
// too; each byte outside the allowed set becomes an escape.
template <class Allowed>
std::string encode_invalid(std::string_view s, Allowed allowed) {
    // The first pass counts '%' signs. In "a%2fb" the one '%' is a valid escape, so escapes are
    // kept and upper-cased to "a%2Fb". In "50%" none is valid, so that '%' becomes "%25".
    size_t percents = 0, valid = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        ++percents;
        if (valid_escape(s, i)) ++valid;
    }
    const bool keep_escapes = percents == valid;
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (keep_escapes && c == '%') {
            out += '%';
            // Reading i+1 and i+2 stays in range: with keep_escapes set, every '%' was already
            // checked as a valid escape.
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(s[i + 1])));
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(s[i + 2])));
            i += 2;
        } else if (c < 128 && allowed(c)) {
            out += static_cast<char>(c);
        } else {
            append_escape(out, c);
        }
    }
    return out;
}

// requests' unquote_unreserved on an already valid component: escapes of
// unreserved characters become the characters.
std::string unquote_unreserved(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // For example "%7e" becomes "~", while "%2F" stays escaped, so reserved characters keep
        // their escaped meaning.
        if (valid_escape(s, i)) {
            auto c = static_cast<unsigned char>(hex_value(static_cast<unsigned char>(s[i + 1])) * 16 +
                                                hex_value(static_cast<unsigned char>(s[i + 2])));
            if (is_unreserved(c)) {
                out += static_cast<char>(c);
            } else {
                out.append(s.substr(i, 3));
            }
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// urllib3's removal of "." and ".." path segments.
std::string remove_dot_segments(const std::string& path) {
    std::vector<std::string> segs;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        // Splitting keeps empty segments: "/a//b" gives "", "a", "", "b".
        segs.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::vector<std::string> out;
    for (auto& s : segs) {
        // ".." drops the previous kept segment, or nothing when none is left, so "/a/../../b"
        // resolves to "/b".
        if (s == ".") continue;
        if (s != "..") {
            out.push_back(s);
        } else if (!out.empty()) {
            out.pop_back();
        }
    }
    // Restores the leading empty segment that a ".." may have popped, so an absolute path stays
    // absolute.
    if (!path.empty() && path[0] == '/' && (out.empty() || !out[0].empty())) out.insert(out.begin(), "");
    auto ends_with = [&](std::string_view suf) {
        return path.size() >= suf.size() && path.compare(path.size() - suf.size(), suf.size(), suf) == 0;
    };
    // A trailing "." or ".." leaves a trailing slash: "/a/b/.." gives "/a/".
    if (ends_with("/.") || ends_with("/..")) out.emplace_back();
    std::string r;
    for (size_t i = 0; i < out.size(); ++i) {
        if (i) r += '/';
        r += out[i];
    }
    return r;
}

std::string lower_ascii(std::string_view s) { return ascii_lower(s); }

// The URL for messages: no user information.
std::string display_url(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::string(url);
    size_t auth_start = sep + 3;
    size_t auth_end = url.find_first_of("/?#", auth_start);
    if (auth_end == std::string_view::npos) auth_end = url.size();
    auto at = url.substr(auth_start, auth_end - auth_start).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, auth_start)) + std::string(url.substr(auth_start + at + 1));
}

std::string seconds_text(double s) {
    char buf[64];
    // Whole numbers print without a fraction (3.0 gives "3"). Other values use the fewest
    // significant digits that parse back to the same double, so 0.1 gives "0.1".
    if (std::floor(s) == s && std::fabs(s) < 1e15) {
        std::snprintf(buf, sizeof buf, "%.0f", s);
    } else {
        std::snprintf(buf, sizeof buf, "%.17g", s);
        // the shortest form that reads back the same, as the interpreter prints floats
        for (int prec = 1; prec <= 17; ++prec) {
            char b2[64];
            std::snprintf(b2, sizeof b2, "%.*g", prec, s);
            if (std::strtod(b2, nullptr) == s) {
                std::snprintf(buf, sizeof buf, "%s", b2);
                break;
            }
        }
    }
    return buf;
}

Error invalid_url(std::string_view url, std::string_view why) {
    return Error(ErrorKind::InvalidURL,
                 "InvalidURL: Invalid URL '" + display_url(url) + "': " + std::string(why));
}

// Lets curl_global_init run once per process however many sessions are built.
std::once_flag g_init_once;

// State of one transfer, reached from libcurl's callbacks.
struct Transfer {
    CURL* easy = nullptr;
    Response* resp = nullptr;
    double read_timeout = 0;
    bool connected = false;      // the request may be sent: the read clock runs
    bool read_timed_out = false;
    // Sockets of the connection being set up, with their inode: a number that
    // libcurl closed and something else reused is not mistaken for them.
    std::vector<std::pair<curl_socket_t, ino_t>> sockets;
    // Set once a socket of the current connection attempt is found connected; from then on the
    // read clock runs, even before on_prereq.
    bool tcp_seen = false;
    Clock::time_point last_activity{};
    // Byte counters seen at the last progress call; -1 makes the first call count as activity.
    curl_off_t last_dl = -1, last_ul = -1;

    void touch() { last_activity = Clock::now(); }
};

size_t on_header(char* buf, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const size_t len = size * n;
    t->touch();
    std::string_view line(buf, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    Response& r = *t->resp;
    // The status line "HTTP/1.1 404 Not Found" yields the reason "Not Found": the text after the
    // second space, blanks trimmed. A line with only one space leaves the reason empty.
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        // A new response begins (a redirect, an interim 1xx): keep only the last.
        r.headers.clear();
        r.body.clear();
        r.reason.clear();
        auto sp1 = line.find(' ');
        if (sp1 != std::string_view::npos) {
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
    // The blank line that ends a header block stores nothing.
    if (line.empty()) return len;
    if ((line.front() == ' ' || line.front() == '\t') && !r.headers.empty()) {
        // obsolete line folding: the line continues the previous value
        auto more = line;
        while (!more.empty() && (more.front() == ' ' || more.front() == '\t')) more.remove_prefix(1);
        r.headers.back().second += ' ';
        r.headers.back().second += std::string(more);
        return len;
    }
    auto colon = line.find(':');
    // Lines without a colon are skipped, not rejected.
    if (colon == std::string_view::npos) return len;
    auto name = line.substr(0, colon);
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    r.headers.emplace_back(std::string(name), std::string(value));
    return len;
}

size_t on_body(char* buf, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    t->touch();
    t->resp->body.append(buf, size * n);
    // Returning the full size tells libcurl every byte was taken; any other count aborts the
    // transfer.
    return size * n;
}

// A new socket for a new connection (the first, or one after a redirect):
// the connect phase starts again.
int on_sockopt(void* ud, curl_socket_t fd, curlsocktype) {
    auto* t = static_cast<Transfer*>(ud);
    // Clearing these restarts detection for the new socket, so a redirect's connect phase is again
    // outside the read clock.
    t->connected = false;
    t->tcp_seen = false;
    struct stat st {};
    // A socket that fstat cannot inspect is not tracked, so tcp_connected never sees it as
    // connected.
    if (::fstat(fd, &st) == 0) t->sockets.emplace_back(fd, st.st_ino);
    return CURL_SOCKOPT_OK;
}

// True once one of the sockets being connected has its TCP connection up.
bool tcp_connected(const Transfer& t) {
    for (auto [fd, ino] : t.sockets) {
        struct stat st {};
        // A descriptor whose inode changed now refers to another file and is skipped.
        if (::fstat(fd, &st) != 0 || st.st_ino != ino) continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        // getpeername succeeds only once the peer is known, that is, once the TCP handshake has
        // finished.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
    }
    return false;
}

// The connection is up (new or reused, handshakes done): from here on the
// read time-out counts.
int on_prereq(void* ud, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(ud);
    t->connected = true;
    // The connect phase is over, so the socket list is dropped; later checks rely on connected.
    t->sockets.clear();
    t->touch();
    return CURL_PREREQFUNC_OK;
}

// The per-read time-out: no byte sent or received for read_timeout seconds
// once the TCP connection is up. libcurl calls this at least once a second.
int on_progress(void* ud, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(ud);
    // A read time-out of 0 or less turns the per-read clock off, leaving only libcurl's own
    // time-outs.
    if (t->read_timeout <= 0) return 0;
    if (!t->connected) {
        if (!t->tcp_seen) {
            // Until the TCP connection is up, only libcurl's connect time-out applies.
            if (!tcp_connected(*t)) return 0;  // the connect time-out's phase
            t->tcp_seen = true;  // handshakes (TLS, proxy tunnel) run under the read clock
            t->touch();
        }
    }
    // Any change in the byte counters counts as activity, in addition to the header and body
    // callbacks.
    if (dlnow != t->last_dl || ulnow != t->last_ul) {
        t->last_dl = dlnow;
        t->last_ul = ulnow;
        t->touch();
    }
    // With read_timeout 5 and the last activity 5.2 s ago, read_timed_out is set. Returning
    // non-zero makes libcurl abort the transfer, and make_error reports that as a read time-out.
    auto idle = std::chrono::duration<double>(Clock::now() - t->last_activity).count();
    if (idle >= t->read_timeout) {
        t->read_timed_out = true;
        return 1;
    }
    return 0;
}

// The TLS failure codes, which are reported as SSLError.
bool is_ssl_code(CURLcode rc) {
    switch (rc) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

// Maps a failed transfer to requests' exception names. Time-outs are checked first, then TLS
// codes, then the connection codes, which become ProxyError whenever a proxy was used.
Error make_error(CURLcode rc, const char* errbuf, const Transfer& t, const Request& req,
                 const std::string& url, bool proxied) {
    // libcurl's error buffer is preferred when it holds text; otherwise the generic text for the
    // code is used.
    std::string detail = (errbuf && *errbuf) ? errbuf : curl_easy_strerror(rc);
    const std::string where = " for url: " + display_url(url);
    // The callback's own abort is checked first, because libcurl reports it with a different code.
    if (t.read_timed_out) {
        return Error(ErrorKind::ReadTimeout, "ReadTimeout: Read timed out. (read timeout=" +
                                                 seconds_text(req.timeout.read) + ")" + where);
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        // The connect phase counts as over on any sign of a TCP connection, including one more
        // socket check made here.
        const bool tcp_up = t.connected || t.tcp_seen || tcp_connected(t);
        if (!tcp_up) {
            return Error(ErrorKind::ConnectTimeout,
                         "ConnectTimeout: Connection timed out. (connect timeout=" +
                             seconds_text(req.timeout.connect) + ")" + where);
        }
        // With a total time-out set, an expiry after connecting is reported against that total,
        // e.g. "(total timeout=30)".
        if (req.timeout.total > 0 && !t.read_timed_out) {
            return Error(ErrorKind::ReadTimeout, "ReadTimeout: Request timed out. (total timeout=" +
                                                     seconds_text(req.timeout.total) + ")" + where);
        }
        // Otherwise the read value is shown, or the connect value when no read time-out is set.
        double shown = req.timeout.read > 0 ? req.timeout.read : req.timeout.connect;
        return Error(ErrorKind::ReadTimeout, "ReadTimeout: Read timed out. (read timeout=" +
                                                 seconds_text(shown) + ")" + where);
    }
    if (is_ssl_code(rc)) return Error(ErrorKind::SSL, "SSLError: " + detail + where);
    switch (rc) {
        case CURLE_TOO_MANY_REDIRECTS:
            // 30 matches the CURLOPT_MAXREDIRS value set in request.
            return Error(ErrorKind::TooManyRedirects, "TooManyRedirects: Exceeded 30 redirects." + where);
        case CURLE_URL_MALFORMAT:
            return Error(ErrorKind::InvalidURL, "InvalidURL: " + detail + where);
        case CURLE_UNSUPPORTED_PROTOCOL:
            return Error(ErrorKind::InvalidURL, "InvalidSchema: " + detail + where);
        case CURLE_COULDNT_RESOLVE_PROXY:
            return Error(ErrorKind::Proxy, "ProxyError: Unable to connect to proxy (" + detail + ")" + where);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_PROXY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            // Through a proxy every failure of the connection is the proxy's
            // to report, as requests does.
            if (proxied) {
                return Error(ErrorKind::Proxy, "ProxyError: Unable to connect to proxy (" + detail + ")" + where);
            }
            return Error(ErrorKind::Connection,
                         "ConnectionError: Failed to establish a connection (" + detail + ")" + where);
        default:
            return Error(ErrorKind::Other, "RequestException: " + detail + where);
    }
}

// Header names may not be empty or contain ':', a blank, CR, LF or NUL. Values may not start with
// a blank or hold CR, LF or NUL. For example, the value " v" of "X-A" fails.
void check_header_part(std::string_view name, std::string_view value) {
    auto bad = [](unsigned char c) { return c == '\r' || c == '\n' || c == '\0'; };
    bool ok = !name.empty() && name.front() != ' ' && name.front() != '\t';
    for (unsigned char c : name) {
        if (bad(c) || c == ':' || c == ' ' || c == '\t') ok = false;
    }
    if (!ok) {
        throw Error(ErrorKind::InvalidHeader,
                    "InvalidHeader: Invalid leading whitespace, reserved character(s), or return "
                    "character(s) in header name: '" + std::string(name) + "'");
    }
    bool vok = value.empty() || (value.front() != ' ' && value.front() != '\t');
    for (unsigned char c : value) {
        if (bad(c)) vok = false;
    }
    if (!vok) {
        throw Error(ErrorKind::InvalidHeader,
                    "InvalidHeader: Invalid leading whitespace, reserved character(s), or return "
                    "character(s) in header value: '" + std::string(value) + "'");
    }
}

void check_method(std::string_view m) {
    bool ok = !m.empty();
    for (unsigned char c : m) {
        // Rejects every control byte and the space, so "GET " or a method with a tab never reaches
        // the request line.
        if (c <= 0x20 || c == 0x7f) ok = false;
    }
    if (!ok) {
        throw Error(ErrorKind::InvalidHeader,
                    "InvalidHeader: method can't contain control characters. '" + std::string(m) + "'");
    }
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// On success curl_slist_append returns the list's head. Releasing and then resetting moves
// ownership without freeing the nodes the head still links. On failure the old list stays owned.
void slist_add(Slist& l, const std::string& line) {
    curl_slist* n = curl_slist_append(l.get(), line.c_str());
    if (!n) throw std::bad_alloc();
    l.release();
    l.reset(n);
}

}  // namespace

void global_init() {
    std::call_once(g_init_once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// A status counts when its decimal text starts with "20": 204 counts, 210 does not.
bool Response::success() const { return std::to_string(status_code).rfind("20", 0) == 0; }

std::string Response::repr() const { return "<Response [" + std::to_string(status_code) + "]>"; }

// The first header with this name in any ASCII case wins. A missing header gives an empty string,
// the same as an empty value.
std::string Response::header(std::string_view name) const {
    for (auto& [k, v] : headers) {
        if (ieq(k, name)) return v;
    }
    return {};
}

// A space becomes '+', unreserved bytes stay, and every other byte becomes an upper-case %XX: "a
// b&c" gives "a+b%26c".
std::string quote_plus(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (is_unreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            append_escape(out, c);
        }
    }
    return out;
}

std::string quote(std::string_view text, std::string_view safe) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // A NUL byte is always escaped, even when safe contains one.
        if (is_unreserved(c) || (c != 0 && safe.find(static_cast<char>(c)) != std::string_view::npos))
            out += static_cast<char>(c);
        else
            append_escape(out, c);
    }
    return out;
}

std::string_view error_category(std::string_view error_text, std::string_view fallback) {
    // A substring match anywhere in the text, so a message that merely quotes one of these names
    // is also "network".
    for (std::string_view word : {"ProxyError", "ConnectionError", "ConnectTimeout"})
        if (error_text.find(word) != std::string_view::npos) return "network";
    return fallback;
}

std::string form_encode(const Pairs& pairs) {
    std::string out;
    for (auto& [k, v] : pairs) {
        // Pairs are joined with '&' in their given order, and duplicates are kept: a=1 and a=2
        // give "a=1&a=2".
        if (!out.empty()) out += '&';
        out += quote_plus(k);
        out += '=';
        out += quote_plus(v);
    }
    return out;
}

std::string prepare_url(std::string_view url_in, std::string_view params) {
    // leading white space goes, as str.lstrip() removes it
    std::u32string u = to_u32(url_in);
    size_t lead = 0;
    while (lead < u.size() && is_space(u[lead])) ++lead;
    const std::string url = lead ? to_utf8(std::u32string_view(u).substr(lead)) : std::string(url_in);

    const std::string lower = lower_ascii(url);
    if (url.find(':') != std::string::npos && lower.rfind("http", 0) != 0) {
        throw Error(ErrorKind::InvalidURL,
                    "InvalidSchema: No connection adapters were found for '" + display_url(url) + "'");
    }
    // scheme ":" ["//" authority] path ["?" query] ["#" fragment]
    size_t pos = 0;
    std::string scheme;
    {
        size_t i = 0;
        // The scheme is a letter followed by letters, digits, '+', '-' or '.', and ends at ':'.
        if (!url.empty() && std::isalpha(static_cast<unsigned char>(url[0]))) {
            i = 1;
            while (i < url.size() && (is_alnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                                      url[i] == '-' || url[i] == '.'))
                ++i;
            if (i < url.size() && url[i] == ':') {
                scheme = lower_ascii(url.substr(0, i));
                pos = i + 1;
            }
        }
    }
    if (scheme.empty()) {
        throw Error(ErrorKind::InvalidURL, "MissingSchema: Invalid URL '" + display_url(url) +
                                               "': No scheme supplied. Perhaps you meant https://" +
                                               display_url(url) + "?");
    }
    std::string authority;
    bool has_authority = false;
    // The authority ends at the first '\', '/', '?' or '#'.
    if (url.compare(pos, 2, "//") == 0) {
        has_authority = true;
        size_t end = url.find_first_of("\\/?#", pos + 2);
        if (end == std::string::npos) end = url.size();
        authority = url.substr(pos + 2, end - pos - 2);
        pos = end;
    }
    size_t qpos = url.find_first_of("?#", pos);
    std::string path = url.substr(pos, qpos == std::string::npos ? std::string::npos : qpos - pos);
    std::string query;
    if (qpos != std::string::npos && url[qpos] == '?') {
        size_t hash = url.find('#', qpos + 1);
        query = url.substr(qpos + 1, hash == std::string::npos ? std::string::npos : hash - qpos - 1);
    }
    std::string userinfo, hostport = authority;
    // The last '@' separates user information from the host, so "a@b@h" has the user part "a@b".
    if (auto at = authority.rfind('@'); at != std::string::npos) {
        userinfo = authority.substr(0, at);
        hostport = authority.substr(at + 1);
    }
    std::string host = hostport, port;
    // A bracketed IPv6 host keeps its brackets; only the text after ']' may hold the port.
    if (!hostport.empty() && hostport[0] == '[') {
        auto close = hostport.find(']');
        if (close == std::string::npos) {
            throw Error(ErrorKind::InvalidURL, "InvalidURL: Failed to parse: " + display_url(url));
        }
        host = hostport.substr(0, close + 1);
        std::string rest = hostport.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') throw Error(ErrorKind::InvalidURL, "InvalidURL: Failed to parse: " + display_url(url));
            port = rest.substr(1);
        }
    } else if (auto colon = hostport.find(':'); colon != std::string::npos) {
        host = hostport.substr(0, colon);
        port = hostport.substr(colon + 1);
    }
    if (!port.empty()) {
        // A port has at most five digits and is at most 65535; an empty port after ':' is accepted
        // and dropped.
        bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
                          return c >= '0' && c <= '9';
                      });
        if (!digits || std::stol(port) > 65535) {
            throw Error(ErrorKind::InvalidURL, "InvalidURL: Failed to parse: " + display_url(url));
        }
    }
    if (!has_authority || host.empty()) throw invalid_url(url, "No host supplied");
    // A host starting with '*' or '.' gets requests' label error text, without the URL.
    if (host[0] == '*' || host[0] == '.') {
        throw Error(ErrorKind::InvalidURL, "InvalidURL: URL has an invalid label.");
    }
    for (unsigned char c : host) {
        if (c <= 0x20 || c == 0x7f) {
            throw Error(ErrorKind::InvalidURL, "InvalidURL: Failed to parse: " + display_url(url));
        }
    }
    // This second scheme check catches schemes that start with "http", such as "httpx", which
    // passed the first test.
    if (scheme != "http" && scheme != "https") {
        throw Error(ErrorKind::InvalidURL,
                    "InvalidSchema: No connection adapters were found for '" + display_url(url) + "'");
    }
    // ASCII host names are case-insensitive; others go to libcurl's IDNA
    host = lower_ascii(host);

    // Path and query are escaped before dots are removed and params are appended; the query is
    // escaped again afterwards, so params follow the same rules.
    path = encode_invalid(path, path_char);
    if (!path.empty()) path = remove_dot_segments(path);
    if (path.empty()) path = "/";
    query = encode_invalid(query, query_char);
    if (!params.empty()) query = query.empty() ? std::string(params) : query + "&" + std::string(params);
    query = encode_invalid(query, query_char);

    std::string out = scheme + "://";
    if (!userinfo.empty()) out += encode_invalid(userinfo, userinfo_char) + "@";
    out += host;
    if (!port.empty()) out += ":" + port;
    // Escapes of unreserved characters are decoded last; the fragment is never part of the result.
    out += unquote_unreserved(path);
    if (!query.empty()) out += "?" + unquote_unreserved(query);
    return out;
}

// One easy handle per session, reused so that its connection cache and cookies carry across
// requests; the mutex serialises requests on it.
struct Session::Impl {
    CURL* easy = nullptr;
    std::mutex mu;
};

Session::Session() : impl_(new Impl) {
    global_init();
    impl_->easy = curl_easy_init();
    if (!impl_->easy) {
        // The destructor does not run when a constructor throws, so Impl is freed here.
        delete impl_;
        throw std::runtime_error("cannot create an HTTP session");
    }
}

Session::~Session() {
    curl_easy_cleanup(impl_->easy);
    delete impl_;
}

namespace {

// One header of the final list: the name as last given, its value (nullopt:
// removed).
struct HeaderEntry {
    std::string name;
    std::optional<std::string> value;
};

void set_header(std::vector<HeaderEntry>& list, const std::string& name, std::optional<std::string> value) {
    for (auto& h : list) {
        if (ieq(h.name, name)) {
            h.name = name;
            h.value = std::move(value);
            return;
        }
    }
    list.push_back({name, std::move(value)});
}

const HeaderEntry* find_header(const std::vector<HeaderEntry>& list, std::string_view name) {
    for (auto& h : list) {
        if (ieq(h.name, name) && h.value) return &h;
    }
    return nullptr;
}

}  // namespace

Response Session::request(const Request& req) {
    // Everything that can fail on bad input is checked before the transfer.
    std::string method = req.method;
    // Methods are upper-cased before validation, so "post" is sent as POST.
    for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    check_method(method);
    const std::string url = prepare_url(req.url, req.params);
    const std::string scheme = url.substr(0, url.find(':'));

    // Defaults in the style of requests' session headers; a removed or given header replaces one
    // of these whatever the case of its name.
    std::vector<HeaderEntry> headers = {
        {"Accept-Encoding", std::string("gzip, deflate")},
        {"Accept", std::string("*/*")},
        {"Connection", std::string("keep-alive")},
    };
    // Removals are applied before the given headers, so a header that is both removed and given
    // ends up given.
    for (auto& name : req.removed_headers) set_header(headers, name, std::nullopt);
    for (auto& [k, v] : req.headers) {
        check_header_part(k, v);
        set_header(headers, k, v);
    }

    std::optional<std::string> body;
    if (req.form) {
        body = form_encode(*req.form);
        // A Content-Type given by the caller wins; one the caller removed counts as absent here
        // and gets the default.
        if (!find_header(headers, "Content-Type"))
            set_header(headers, "Content-Type", std::string("application/x-www-form-urlencoded"));
    } else if (req.json) {
        body = *req.json;
        if (!find_header(headers, "Content-Type"))
            set_header(headers, "Content-Type", std::string("application/json"));
    } else if (req.raw) {
        // When several bodies are set, form wins over JSON, and JSON over raw.
        body = *req.raw;
    }

    std::string cookie_line;
    for (auto& [name, value] : req.cookies) {
        check_header_part("Cookie", name);
        if (value) check_header_part("Cookie", *value);
        if (!cookie_line.empty()) cookie_line += "; ";
        cookie_line += name;
        // A cookie without a value contributes its bare name: a=1 and b with no value give "a=1;
        // b".
        if (value) cookie_line += "=" + *value;
    }

    // The proxy is chosen by the prepared URL's scheme; an absent or empty entry means a direct
    // connection.
    const std::optional<std::string>& proxy_choice = scheme == "https" ? req.proxies.https : req.proxies.http;
    const std::string proxy = proxy_choice.value_or("");
    const bool proxied = !proxy.empty();

    // The request's CA bundle overrides the configured one; with both empty, libcurl's default
    // trust store applies.
    std::string ca_file = !req.ca_file.empty() ? req.ca_file : settings().ca_file;

    Response resp;
    Transfer t;
    t.resp = &resp;
    t.read_timeout = req.timeout.read;
    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = '\0';
    std::optional<Error> failure;

    auto run = [&] {
        // Only one transfer runs at a time per session, because the easy handle and the callbacks'
        // state are shared.
        std::lock_guard<std::mutex> lock(impl_->mu);
        CURL* e = impl_->easy;
        t.easy = e;
        curl_easy_reset(e);  // keeps the connections and the cookies of the session
        Slist list;
        std::string accept_encoding;
        bool accept_encoding_set = false;
        for (auto& h : headers) {
            // These two headers are never passed through; libcurl derives them from the body.
            if (ieq(h.name, "Content-Length") || ieq(h.name, "Transfer-Encoding")) continue;  // from the body
            if (!h.value) {
                slist_add(list, h.name + ":");  // removes libcurl's own header of that name
                continue;
            }
            // A non-empty Accept-Encoding goes to CURLOPT_ACCEPT_ENCODING instead of a raw header,
            // so libcurl also decodes the body it announces.
            if (ieq(h.name, "Accept-Encoding") && !h.value->empty()) {
                accept_encoding = *h.value;
                accept_encoding_set = true;
                continue;
            }
            if (h.value->empty()) {
                // "Name;" is libcurl's form for sending a header with an empty value.
                slist_add(list, h.name + ";");
            } else {
                slist_add(list, h.name + ": " + *h.value);
            }
        }
        // When the final list has no value for them, libcurl's own Accept header and any
        // Content-Type it would add are suppressed.
        if (!find_header(headers, "Accept")) slist_add(list, "Accept:");
        if (!find_header(headers, "Content-Type")) slist_add(list, "Content-Type:");
        // An empty Expect stops libcurl from sending "Expect: 100-continue" before larger bodies.
        slist_add(list, "Expect:");

        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        // The URL is already prepared (dot segments resolved): send it as it is.
        curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
        // NOSIGNAL keeps libcurl from using signals for time-outs, which matters when several
        // threads run transfers.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
        // An empty file name turns on the cookie engine without loading any file.
        curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // the session's cookie engine
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.allow_redirects ? 1L : 0L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 30L);
        // Proxies only as the request names them: never the environment's.
        curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
        // The headers of a proxy's CONNECT reply are not passed to on_header, so they never
        // replace those of the final response.
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        const long verify = req.verify ? 1L : 0L;
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify);
        // Verification is on or off as a pair: with verify set, the host name is checked (level 2)
        // as well as the chain.
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, req.verify ? 2L : 0L);
        curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
        curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, req.verify ? 2L : 0L);
        if (!ca_file.empty()) {
            // a named bundle is the only trust store, as with requests' verify=<path>
            curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
            curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
            curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, ca_file.c_str());
            curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
        }
        if (req.timeout.connect > 0) {
            // Seconds are rounded up to whole milliseconds, with a 1 ms minimum, because 0 would
            // mean no limit to libcurl: 0.0004 s becomes 1 ms.
            long ms = static_cast<long>(std::ceil(req.timeout.connect * 1000.0));
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max(ms, 1L));
        }
        if (req.timeout.total > 0) {
            long ms = static_cast<long>(std::ceil(req.timeout.total * 1000.0));
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(ms, 1L));
        }
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, on_sockopt);
        curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &t);
        curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_prereq);
        curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        if (accept_encoding_set) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, accept_encoding.c_str());
        if (!cookie_line.empty()) curl_easy_setopt(e, CURLOPT_COOKIE, cookie_line.c_str());

        // HEAD asks for no body, and GET without a body is a plain GET. A GET with a body goes to
        // the else branch and keeps its method through CUSTOMREQUEST.
        if (method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (method == "GET" && !body) {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else {
            // Every other method carries a body, empty if need be, so that
            // Content-Length is sent as requests sends it.
            static const std::string empty;
            const std::string& b = body ? *body : empty;
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
            // libcurl keeps only the pointer, so the body must outlive curl_easy_perform; it lives
            // in request's frame.
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, b.data());
            // POST is libcurl's default with POSTFIELDS; other methods such as PUT override the
            // verb.
            if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());

        CURLcode rc = curl_easy_perform(e);

        if (rc != CURLE_OK) {
            failure = make_error(rc, errbuf, t, req, url, proxied);
        } else {
            // After a success, the status code and the URL reached after redirects are read; after
            // a failure, resp keeps only what the callbacks stored.
            curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.status_code);
            char* eff = nullptr;
            curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff);
            // Falls back to the prepared URL when libcurl reports none.
            resp.url = eff ? eff : url;
        }
        // Nothing of this request may stay on the handle: pointers into this frame.
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    };

    // The GIL is released only when this thread holds it, so request works from interpreter
    // threads and plain native threads alike.
    if (Py_IsInitialized() && PyGILState_Check()) {
        pybind11::gil_scoped_release nogil;
        run();
    } else {
        run();
    }
    // The error is thrown only after the lock is released and the GIL is taken back.
    if (failure) throw *failure;
    return resp;
}

}  // namespace orv::core::http
