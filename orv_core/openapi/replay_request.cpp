#include "orv_core/openapi/replay_request.hpp"

#include <algorithm>
#include <stdexcept>

#include "orv_core/core/text.hpp"

namespace orv::openapi {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// pchar of RFC 3986 less the percent sign, which is handled separately.
bool is_pchar(unsigned char c) {
    return is_unreserved(c) || std::string_view("!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Percent-encodes every byte that may not stand in the part; `extra` are the
// delimiters the part may hold itself ("/" in a path, "/?" in a query).
std::string encode_part(std::string_view text, std::string_view extra) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out.append(text.substr(i, 3));
            i += 2;
        } else if (c != '%' && (is_pchar(c) || extra.find(static_cast<char>(c)) != std::string_view::npos)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Escapes of unreserved characters decoded (the HTTP client does the same),
// so that an escaped dot cannot turn into a dot segment after the dot
// segments have been removed.
std::string unquote_unreserved(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            unsigned char c = static_cast<unsigned char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            if (is_unreserved(c)) {
                out.push_back(static_cast<char>(c));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// RFC 3986 5.2.4 on the uri zone alone: its ".." segments cannot climb above
// its own root, so the request stays under the schema's digest (nginx hands
// the application the same resolved path).
std::string remove_dot_segments(std::string_view in) {
    std::string out;
    auto drop_last_segment = [&out] {
        std::size_t slash = out.rfind('/');
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    while (!in.empty()) {
        if (in.substr(0, 3) == "../") {
            in.remove_prefix(3);
        } else if (in.substr(0, 2) == "./") {
            in.remove_prefix(2);
        } else if (in.substr(0, 3) == "/./") {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.substr(0, 4) == "/../") {
            in.remove_prefix(3);
            drop_last_segment();
        } else if (in == "/..") {
            in = "/";
            drop_last_segment();
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            std::size_t next = in.find('/', 1);
            if (next == std::string_view::npos) next = in.size();
            out.append(in.substr(0, next));
            in.remove_prefix(next);
        }
    }
    return out;
}

std::string strip_utf8(std::string_view text) { return core::to_utf8(core::strip(core::to_u32(text))); }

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
    url.append(digest).append(remove_dot_segments(unquote_unreserved(encode_part(uri, "/"))));
    url.append("?").append(encode_part(args, "/?"));
    return url;
}

void add_cookies(std::string_view zone, CookieMap& cookies) {
    std::size_t start = 0;
    while (start <= zone.size()) {
        std::size_t end = std::min(zone.find(';', start), zone.size());
        std::string_view piece = zone.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        std::string name = strip_utf8(piece.substr(0, eq));
        std::optional<std::string> value;
        if (eq != std::string_view::npos) value = strip_utf8(piece.substr(eq + 1));
        auto it = std::find_if(cookies.begin(), cookies.end(), [&](const auto& c) { return c.first == name; });
        if (it != cookies.end())
            it->second = std::move(value);
        else
            cookies.emplace_back(std::move(name), std::move(value));
    }
}

void set_header(HeaderMap& headers, std::string_view name, std::string value) {
    auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
    if (it != headers.end())
        it->second = std::move(value);
    else
        headers.emplace_back(std::string(name), std::move(value));
}

void add_header_lines(std::string_view zone, HeaderMap& headers) {
    if (core::ascii_lower(zone).find("content-type:multipart/form-data") != std::string::npos) {
        std::size_t blank = zone.find("\r\n\r\n");
        if (blank != std::string_view::npos) zone = zone.substr(0, blank);
    }
    std::size_t start = 0;
    while (start <= zone.size()) {
        std::size_t end = std::min(zone.find("\r\n", start), zone.size());
        std::string_view line = zone.substr(start, end - start);
        start = end + 2;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        set_header(headers, strip_utf8(line.substr(0, colon)), strip_utf8(line.substr(colon + 1)));
    }
}

core::http::Pairs wire_headers(const HeaderMap& headers, const CookieMap& cookies) {
    core::http::Pairs out;
    std::vector<std::string> lower_names;
    for (const auto& [name, value] : headers) {
        std::string lower = core::ascii_lower(name);
        if (is_framing_header(lower) || (lower == "cookie" && !cookies.empty())) continue;
        if (name.empty()) throw std::invalid_argument("Invalid header name: the name is empty");
        if (breaks_framing(name)) throw std::invalid_argument("Invalid header name: CR, LF or NUL in " + name);
        if (breaks_framing(value))
            throw std::invalid_argument("Invalid header value: CR, LF or NUL in the value of " + name);
        auto it = std::find(lower_names.begin(), lower_names.end(), lower);
        if (it != lower_names.end()) {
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
        out.emplace_back("Cookie", cookie);
    }
    return out;
}

bool is_method_token(std::string_view method) {
    if (method.empty()) return false;
    for (unsigned char c : method) {
        bool tchar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!tchar) return false;
    }
    return true;
}

}  // namespace orv::openapi
