/*
 * Text helpers that assemble the replayed request without touching the interpreter. replay_url
 * builds the target URL. add_cookies and add_header_lines parse their zones into ordered vectors,
 * and set_header keeps one entry per exact name. wire_headers then merges names that differ only
 * in case, drops the framing headers, folds the cookies into a single Cookie header and rejects
 * CR, LF and NUL. is_method_token checks the method.
 */
#include "orv_core/openapi/replay_request.hpp"

#include <algorithm>
#include <stdexcept>

#include "orv_core/core/text/text.hpp"
#include "orv_core/core/text/url.hpp"

namespace orv::openapi {

namespace {

// The view is built with an explicit length of 3 so that NUL is among the characters sought; a
// plain literal would stop at it.
bool breaks_framing(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

bool is_framing_header(const std::string& lower_name) {
    return lower_name == "content-length" || lower_name == "transfer-encoding" || lower_name == "connection" ||
           lower_name == "expect" || lower_name == "host";
}

}  // namespace

std::string replay_url(std::string_view host, int port, std::string_view digest, std::string_view uri,
                       std::string_view args) {
    std::string url = "http://";
    if (host.find(':') != std::string_view::npos)
        url.append("[").append(host).append("]");
    else
        url.append(host);
    url.append(":").append(std::to_string(port)).append("/");
    // Escapes of unreserved characters are decoded before the dot segments
    // are removed (the HTTP client decodes them too), so that an escaped dot
    // cannot turn into a dot segment afterwards.
    namespace u = core::url;
    // Order matters: encode, then decode unreserved escapes, then remove dot segments. With digest
    // "abc", uri "/a/%2E%2E/b" becomes "/a/../b" and then "/b", giving ".../abc/b".
    url.append(digest).append(u::remove_dot_segments(u::unquote_unreserved(u::encode_keeping_escapes(uri, u::path_char))));
    // The "?" is always appended, even when args is empty.
    url.append("?").append(u::encode_keeping_escapes(args, u::query_char));
    return url;
}

void add_cookies(std::string_view zone, CookieMap& cookies) {
    std::size_t start = 0;
    // The "<=" lets the piece after the last ";" be handled. "a=1; b" gives ("a","1") and ("b", no
    // value), and the empty piece after a trailing ";" is skipped.
    while (start <= zone.size()) {
        std::size_t end = std::min(zone.find(';', start), zone.size());
        std::string_view piece = zone.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        // Without "=", eq is npos and the whole piece becomes the name; "=x" keeps an empty name.
        std::string name = core::strip_ws(piece.substr(0, eq));
        std::optional<std::string> value;
        if (eq != std::string_view::npos) value = core::strip_ws(piece.substr(eq + 1));
        cookies.emplace_back(std::move(name), std::move(value));
    }
}

void set_header(HeaderMap& headers, std::string_view name, std::string value) {
    // The comparison is exact and case-sensitive; case merging is left to wire_headers.
    auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
    if (it != headers.end())
        it->second = std::move(value);
    else
        headers.emplace_back(std::string(name), std::move(value));
}

void add_header_lines(std::string_view zone, HeaderMap& headers) {
    // The test is case-insensitive and looks for no space after the colon; lines after the first
    // blank line belong to the multipart body.
    if (core::ascii_lower(zone).find("content-type:multipart/form-data") != std::string::npos) {
        std::size_t blank = zone.find("\r\n\r\n");
        if (blank != std::string_view::npos) zone = zone.substr(0, blank);
    }
    std::size_t start = 0;
    // Lines split only at CRLF; a bare LF stays inside a line. After the last line, start is size
    // + 2, which ends the loop.
    while (start <= zone.size()) {
        std::size_t end = std::min(zone.find("\r\n", start), zone.size());
        std::string_view line = zone.substr(start, end - start);
        start = end + 2;
        std::size_t colon = line.find(':');
        // A line without a colon is skipped.
        if (colon == std::string_view::npos) continue;
        set_header(headers, core::strip_ws(line.substr(0, colon)), core::strip_ws(line.substr(colon + 1)));
    }
}

core::http::Pairs wire_headers(const HeaderMap& headers, const CookieMap& cookies) {
    core::http::Pairs out;
    std::vector<std::string> lower_names;
    for (const auto& [name, value] : headers) {
        std::string lower = core::ascii_lower(name);
        // Framing headers are skipped before validation, so a bad value in one of them never
        // throws. A cookie header from the zone is dropped only when the cookie map has entries.
        if (is_framing_header(lower) || (lower == "cookie" && !cookies.empty())) continue;
        if (name.empty()) throw std::invalid_argument("Invalid header name: the name is empty");
        if (breaks_framing(name)) throw std::invalid_argument("Invalid header name: CR, LF or NUL in " + name);
        if (breaks_framing(value))
            throw std::invalid_argument("Invalid header value: CR, LF or NUL in the value of " + name);
        auto it = std::find(lower_names.begin(), lower_names.end(), lower);
        if (it != lower_names.end()) {
            // The later spelling and value replace the first at its place: "X-A: 1" then "x-a: 2"
            // give one "x-a: 2" header.
            out[it - lower_names.begin()] = {name, value};
        } else {
            lower_names.push_back(lower);
            out.emplace_back(name, value);
        }
    }
    if (!cookies.empty()) {
        std::string cookie;
        for (const auto& [name, value] : cookies) {
            if (breaks_framing(name) || (value && breaks_framing(*value)))
                throw std::invalid_argument("Invalid cookie: CR, LF or NUL in cookie " + name);
            if (!cookie.empty()) cookie += "; ";
            cookie += name;
            if (value) cookie.append("=").append(*value);
        }
        // The Cookie header always comes after all other headers.
        out.emplace_back("Cookie", cookie);
    }
    return out;
}

bool is_method_token(std::string_view method) {
    if (method.empty()) return false;
    for (unsigned char c : method) {
        // The token characters of HTTP: letters, digits and these symbols.
        bool tchar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!tchar) return false;
    }
    return true;
}

}  // namespace orv::openapi
