/*
 * Percent-encoding, decoding, dot-segment removal and masking of user information, all on raw
 * bytes. The character-class predicates nest (user information, then path, then query), and the
 * encoders take one of them as `allowed`. Masking has two routes. mask_user_info finds one "://"
 * with scheme_separator and lets user_info_span choose the span. user_info_spans walks a whole
 * text in one pass per URL and keeps the same rules, so the two agree on where user information
 * ends. The only shared state is the constant lookup table built once inside user_info_spans.
 */
#include "orv_core/core/text/url.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>

#include "orv_core/core/text/text.hpp"

namespace orv::core::url {

bool is_hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Defined only for hex digits; the callers here pass only bytes that valid_escape has already
// checked.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

bool is_unreserved(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool is_sub_delim(unsigned char c) {
    return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
           c == ',' || c == ';' || c == '=';
}

// Each class widens the one before: "@" and "/" may stand in a path but not in user information,
// and "?" only in a query.
bool userinfo_char(unsigned char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; }
bool path_char(unsigned char c) { return userinfo_char(c) || c == '@' || c == '/'; }
bool query_char(unsigned char c) { return path_char(c) || c == '?'; }

// `i + 2 < size` keeps both digits inside the text, so "%4" at the end is no escape; `i` itself
// must be a valid index.
bool valid_escape(std::string_view s, size_t i) {
    return s[i] == '%' && i + 2 < s.size() && is_hex(static_cast<unsigned char>(s[i + 1])) &&
           is_hex(static_cast<unsigned char>(s[i + 2]));
}

void append_escape(std::string& out, unsigned char c) {
    // The high nibble picks the first digit and the low nibble the second: a space (0x20) becomes
    // "%20".
    static constexpr char kHexUpper[] = "0123456789ABCDEF";
    out += '%';
    out += kHexUpper[c >> 4];
    out += kHexUpper[c & 15];
}

// The first pass decides for the whole text. In "a%2fb%" there are two "%" and one valid escape,
// so keep_escapes is false and the output is "a%252fb%25". With only "a%2fb" the result is
// "a%2Fb".
std::string encode_invalid(std::string_view s, bool (*allowed)(unsigned char)) {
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
        // keep_escapes means every "%" passed valid_escape, so s[i + 1] and s[i + 2] are in range.
        if (keep_escapes && c == '%') {
            out += '%';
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

// Unlike encode_invalid, the choice is made per "%" and kept escapes keep their case. "%zz%2f"
// becomes "%25zz%2f".
std::string encode_keeping_escapes(std::string_view s, bool (*allowed)(unsigned char)) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (valid_escape(s, i)) {
            out.append(s.substr(i, 3));
            i += 2;
        } else if (c != '%' && c < 128 && allowed(c)) {
            out += static_cast<char>(c);
        } else {
            append_escape(out, c);
        }
    }
    return out;
}

// "%7e%2F" becomes "~%2F": only the unreserved "~" is decoded, and the other escape stays as
// written.
std::string unquote_unreserved(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (valid_escape(s, i)) {
            auto c = static_cast<unsigned char>(hex_value(static_cast<unsigned char>(s[i + 1])) * 16 +
                                                hex_value(static_cast<unsigned char>(s[i + 2])));
            if (is_unreserved(c))
                out += static_cast<char>(c);
            else
                out.append(s.substr(i, 3));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Consumes `in` from the front as RFC 3986's loop does. "/a/b/../c/./d" gives "/a", "/a/b", back
// to "/a" at "/../", then "/a/c" and "/a/c/d".
std::string remove_dot_segments(std::string_view in) {
    std::string out;
    auto drop_last_segment = [&out] {
        size_t slash = out.rfind('/');
        // With no "/" left, `out` is emptied; on an empty `out` nothing changes, so ".." cannot
        // climb above the root.
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    while (!in.empty()) {
        if (in.substr(0, 3) == "../") {
            in.remove_prefix(3);
        } else if (in.substr(0, 2) == "./") {
            in.remove_prefix(2);
        } else if (in.substr(0, 3) == "/./") {
            // Removing only two bytes leaves the "/" that starts the next segment.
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
            // The search starts at 1, so a leading "/" belongs to the segment it opens.
            size_t next = in.find('/', 1);
            if (next == std::string_view::npos) next = in.size();
            out.append(in.substr(0, next));
            in.remove_prefix(next);
        }
    }
    return out;
}

namespace {

// A scheme's "://" at or after `from`, also as JSON encoders that escape "/"
// write it (":\/\/"): where it begins and its length; npos when none.
std::pair<size_t, size_t> scheme_separator(std::string_view text, size_t from) {
    const char* const begin = text.data();
    const char* const last = begin + text.size();
    for (const char* at = begin + std::min(from, text.size());;) {
        // memchr jumps from colon to colon; `left` counts the bytes from the colon on, so both
        // forms are checked inside the text.
        at = static_cast<const char*>(std::memchr(at, ':', static_cast<size_t>(last - at)));
        if (!at) return {std::string_view::npos, 0};
        const size_t left = static_cast<size_t>(last - at);
        if (left > 2 && at[1] == '/' && at[2] == '/') return {static_cast<size_t>(at - begin), 3};
        if (left > 4 && at[1] == '\\' && at[2] == '/' && at[3] == '\\' && at[4] == '/')
            return {static_cast<size_t>(at - begin), 5};
        ++at;
    }
}

// Where the user information of `url` ("scheme://..." up to its end, what
// follows the "://" from `start` on) lies, if it has any. `open`: the URL
// may go on past its end (see user_info_spans).
std::optional<Span> user_info_span(std::string_view url, size_t start, bool open) {
    // A "?" or "#" before the first "/" belongs to a password more likely
    // than to a query.
    const size_t path = url.find('/', start);
    const size_t query = path == std::string_view::npos ? path : url.find_first_of("?#", path);
    // A cut URL with no query yet may hold its "@" past the end, so everything after "://" is
    // treated as user information.
    if (open && query == std::string_view::npos) return Span{start, url.size()};
    const size_t at = url.substr(0, query).rfind('@');
    // An "@" before the "://" belongs to no user information.
    if (at == std::string_view::npos || at < start) return std::nullopt;
    return Span{start, at};
}

// A character that no URL holds, so that a URL in a text ends before it.
bool ends_url(char32_t c) {
    // C0 and C1 controls and every character is_space accepts.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_space(c)) return true;
    switch (c) {
        case '"': case '\'': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
            return true;
        default:
            return false;
    }
}

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

}  // namespace

// Only the first "://" is looked at; `open` is false because the URL is complete.
std::string mask_user_info(std::string_view url) {
    const auto [sep, sep_size] = scheme_separator(url, 0);
    if (sep == std::string_view::npos) return std::string(url);
    const auto span = user_info_span(url, sep + sep_size, false);
    return span ? replace_spans(url, {*span}, "***") : std::string(url);
}

std::vector<Span> user_info_spans(std::string_view text, size_t before, bool whole) {
    // The ASCII characters that end a URL (ends_url), for the loop below.
    static const std::array<bool, 128> ends_ascii = [] {
        std::array<bool, 128> t{};
        for (char32_t c = 0; c < 128; ++c) t[c] = ends_url(c);
        return t;
    }();
    constexpr size_t npos = std::string_view::npos;
    std::vector<Span> spans;
    size_t done = 0;  // the end of the last URL
    auto [sep, sep_size] = scheme_separator(text, 0);
    while (sep != npos) {
        size_t begin = sep;
        // A "*" as well: where masked Basic credentials ran into a scheme
        // ("Basic ...https://"), the "***" that replaced both begins the URL.
        while (begin > done && (is_scheme_char(text[begin - 1]) || text[begin - 1] == '*')) --begin;
        // Separators are found in order, so no later URL can begin before `before` either.
        if (begin >= before) break;
        size_t end = sep + sep_size;
        // A "://" with no scheme characters before it is no URL; the next search starts right
        // after it.
        if (begin < sep) {
            // To the URL's end in one pass, noting what user_info_span looks
            // for: the first "/", the first "?" or "#" after it, and the last
            // "@" before that.
            const size_t start = end;
            size_t path = npos, query = npos, at = npos;
            while (end < text.size()) {
                auto b = static_cast<unsigned char>(text[end]);
                size_t size = 1;
                if (b >= 0x80) {
                    // A non-ASCII character such as U+00A0 or U+2028 can end the URL. A malformed
                    // byte reads as U+FFFD, one byte long, which stays inside.
                    const Utf8Char c = utf8_char_at(text, end);
                    if (ends_url(c.cp)) break;
                    size = c.size;
                } else if (ends_ascii[b]) {
                    // "\/" is a "/" as JSON encoders may write it.
                    if (b != '\\' || end + 1 == text.size() || text[end + 1] != '/') break;
                    b = '/';
                    ++end;
                }
                if (b == '/') {
                    if (path == npos) path = end;
                } else if (b == '?' || b == '#') {
                    // As in user_info_span, "?" or "#" counts only once a "/" has been seen.
                    if (path != npos && query == npos) query = end;
                } else if (b == '@' && query == npos) {
                    at = end;
                }
                end += size;
            }
            // Only a URL that runs into the end of a head (`whole` false) may go on.
            const bool open = !whole && end == text.size();
            if (open && query == npos)
                spans.push_back({start, end});
            else if (at != npos)
                spans.push_back({start, at});
            // Later URLs cannot walk their scheme back into this one.
            done = end;
        }
        std::tie(sep, sep_size) = scheme_separator(text, end);
    }
    return spans;
}

std::string mask_user_info_in_text(std::string_view text) {
    // The whole text, so every URL is reported and none is taken as cut.
    return replace_spans(text, user_info_spans(text, text.size(), true), "***");
}

// Any byte may come out, NUL included: "a%2Fb%zz" gives "a/b%zz".
std::string percent_decoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (valid_escape(s, i)) {
            out += static_cast<char>(hex_value(static_cast<unsigned char>(s[i + 1])) * 16 +
                                     hex_value(static_cast<unsigned char>(s[i + 2])));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

SplitUrl split_configured_url(std::string_view url) {
    SplitUrl r;
    const size_t sep = url.find("://");
    const size_t start = sep == std::string_view::npos ? 0 : sep + 3;
    const size_t at = url.rfind('@');
    size_t host = start;
    // An "@" before the end of "://" is not user information.
    if (at != std::string_view::npos && at >= start) {
        Credentials& c = r.credentials;
        c.user_info = std::string(url.substr(start, at - start));
        const size_t colon = c.user_info.find(':');
        c.user = percent_decoded(std::string_view(c.user_info).substr(0, colon));
        if (colon != std::string::npos) {
            c.has_password = true;
            c.password = percent_decoded(std::string_view(c.user_info).substr(colon + 1));
        }
        host = at + 1;
    }
    // min turns npos into the URL's end when no "/", "?" or "#" follows the host.
    const size_t host_end = std::min(url.find_first_of("/?#", host), url.size());
    r.address = std::string(url.substr(0, start)) + std::string(url.substr(host, host_end - host));
    return r;
}

}  // namespace orv::core::url
