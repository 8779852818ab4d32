/*
 * Turns the outcome of a failed libcurl transfer into an Error whose kind and text follow
 * requests' exception names, with user info masked in every URL it quotes. The flags the Transfer
 * records take precedence over libcurl's code, then timeouts, TLS codes and connection codes are
 * sorted, and a proxied request reports connection failures as proxy errors. Separate checks
 * reject header names, values and methods that hold control or reserved characters, and
 * error_category classifies an error's text by the exception names in it.
 */
#include <charconv>
#include <cmath>
#include <cstdio>

#include "orv_core/core/http/transfer.hpp"
#include "orv_core/core/text/url.hpp"

namespace orv::core::http::detail {

namespace {

using url::mask_user_info;

// Whole numbers below 1e15 print with no decimals (5.0 gives "5"); others use the shortest
// round-trip form (2.5 gives "2.5"), or "" if to_chars fails.
std::string seconds_text(double s) {
    char buf[64];
    if (std::floor(s) == s && std::fabs(s) < 1e15) {
        std::snprintf(buf, sizeof buf, "%.0f", s);
        return buf;
    }
    // the shortest form that reads back the same, as the interpreter prints floats
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, s, std::chars_format::general);
    return std::string(buf, ec == std::errc() ? end : buf);
}

// The libcurl codes that are reported as SSLError.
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

}  // namespace

// The transfer's own flags are checked first, so they decide the message whatever code libcurl
// returned; only then is rc examined.
Error transfer_error(CURLcode rc, const char* errbuf, const Transfer& t, const std::string& url, bool proxied) {
    const Timeout& timeout = t.timeout;
    // libcurl's error buffer is more specific when it was filled; otherwise the generic text for
    // the code is used.
    std::string detail = (errbuf && *errbuf) ? errbuf : curl_easy_strerror(rc);
    const std::string where = " for url: " + mask_user_info(url);
    auto headers_too_large = [&] {
        return Error(ErrorKind::AnswerTooLarge, "AnswerTooLarge: the answer's header and trailer lines are longer than " +
                                                    std::to_string(kMaxHeaderBytes) + " bytes" + where);
    };
    if (t.cancelled) return Error(ErrorKind::Cancelled, "Cancelled: the request was given up" + where);
    if (t.headers_too_large) return headers_too_large();
    if (t.too_large) {
        return Error(ErrorKind::AnswerTooLarge,
                     "AnswerTooLarge: the answer is longer than " + std::to_string(t.max_body) + " bytes" + where);
    }
    if (t.read_timed_out) {
        return Error(ErrorKind::ReadTimeout, "ReadTimeout: Read timed out. (read timeout=" +
                                                 seconds_text(timeout.read) + ")" + where);
    }
    if (t.too_slow) {
        return Error(ErrorKind::ReadTimeout, "ReadTimeout: Read timed out. (read timeout=" +
                                                 seconds_text(timeout.read) + ": fewer than " +
                                                 std::to_string(kMinTransferRate) + " bytes a second)" + where);
    }
    // Without a TCP connection it is a ConnectTimeout, naming the total or the connect limit as
    // total_first says; after one, a total limit is named if set, and otherwise the read limit, or
    // the connect limit when read is 0.
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        const bool tcp_up = t.connected || t.tcp_seen || tcp_connected(t);
        if (!tcp_up) {
            const std::string limit = t.total_first ? "total timeout=" + seconds_text(timeout.total)
                                                    : "connect timeout=" + seconds_text(timeout.connect);
            return Error(ErrorKind::ConnectTimeout, "ConnectTimeout: Connection timed out. (" + limit + ")" + where);
        }
        if (timeout.total > 0 && !t.read_timed_out) {
            return Error(ErrorKind::ReadTimeout, "ReadTimeout: Request timed out. (total timeout=" +
                                                     seconds_text(timeout.total) + ")" + where);
        }
        double shown = timeout.read > 0 ? timeout.read : timeout.connect;
        return Error(ErrorKind::ReadTimeout, "ReadTimeout: Read timed out. (read timeout=" +
                                                 seconds_text(shown) + ")" + where);
    }
    // TLS failures are sorted out before the checks for a connection that answered.
    if (is_ssl_code(rc)) return Error(ErrorKind::SSL, "SSLError: " + detail + where);
    const bool answered = t.connected || t.tcp_seen;  // the request was on its way: what failed is the answer
    // libcurl refuses a header line past 100 KiB, beyond kMaxHeaderBytes
    // anyway, as if memory ran out.
    if (rc == CURLE_OUT_OF_MEMORY && answered) return headers_too_large();
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && answered) {
        // A status line that is no HTTP/1.x status line ("garbage", an
        // ICY or HTTP/0.9 answer, a code of other than three digits): the
        // connection broke, as requests reports a bad status line.
        const std::string what = "Connection aborted: malformed status line (" + detail + ")" + where;
        if (proxied) return Error(ErrorKind::Proxy, "ProxyError: " + what);
        return Error(ErrorKind::Connection, "ConnectionError: " + what);
    }
    // Unsupported protocol reaches this switch only when nothing was connected, so it is a scheme
    // problem rather than a bad answer.
    switch (rc) {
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
        // Any code not listed becomes the generic RequestException with libcurl's text.
        default:
            return Error(ErrorKind::Other, "RequestException: " + detail + where);
    }
}

Error redirect_refused(const std::string& target, const std::string& url) {
    // The target as far as its path: a query could echo what it was sent.
    const std::string shown = mask_user_info(target.substr(0, target.find_first_of("?#")));
    // The URL of the original request is masked as well; only the target is cut at its query.
    return Error(ErrorKind::RedirectRefused,
                 "RedirectRefused: not following the redirect to " + shown +
                     " (another host or port, or https to http) with the request's credentials for url: " +
                     mask_user_info(url));
}

// A name must be non-empty and may hold no CR, LF, NUL, ':', space or tab anywhere ("X A" fails);
// a value may be empty, must not begin with a space or tab, and may not hold CR, LF or NUL, while
// trailing white space passes.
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

// Refuses an empty method and any byte up to 0x20 or 0x7f; bytes of 0x80 and above pass.
void check_method(std::string_view m) {
    bool ok = !m.empty();
    for (unsigned char c : m) {
        if (c <= 0x20 || c == 0x7f) ok = false;
    }
    if (!ok) {
        throw Error(ErrorKind::InvalidHeader,
                    "InvalidHeader: method can't contain control characters. '" + std::string(m) + "'");
    }
}

}  // namespace orv::core::http::detail

namespace orv::core::http {

// Any of the three names appearing anywhere in the text gives "network", so "ConnectTimeout: ..."
// is "network", while "ReadTimeout: ..." gets the fallback.
std::string_view error_category(std::string_view error_text, std::string_view fallback) {
    for (std::string_view word : {"ProxyError", "ConnectionError", "ConnectTimeout"})
        if (error_text.find(word) != std::string_view::npos) return "network";
    return fallback;
}

}  // namespace orv::core::http
