#include "orv_core/core/bounds/json_check.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

namespace orv::core {

namespace {

// A validating scanner with the interpreter's json rules: RFC 8259 plus the
// bare words NaN, Infinity and -Infinity. Depth is bounded well below the
// interpreter's recursion limit, so a text that passes also parses there.
class JsonScanner {
public:
    static constexpr int kMaxDepth = 500;
    explicit JsonScanner(std::string_view t) : s_(t) {}

    // Returns the kind of the top-level value: 'o', 'a' (with all_objects_),
    // 'x' for any other value, or 0 on failure.
    char top() {
        skip_ws();
        char kind = 0;
        if (peek() == '{') {
            kind = 'o';
            if (!object(0)) return 0;
        } else if (peek() == '[') {
            kind = 'a';
            if (!array(0, true)) return 0;
        } else {
            kind = 'x';
            if (!value(0)) return 0;
        }
        skip_ws();
        return i_ == s_.size() ? kind : 0;
    }
    bool all_objects = true;
    // Where the scan stopped: past the valid part of a text that failed.
    size_t position() const { return i_; }

private:
    std::string_view s_;
    size_t i_ = 0;

    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    bool lit(std::string_view w) {
        if (s_.compare(i_, w.size(), w) != 0) return false;
        i_ += w.size();
        return true;
    }
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool value(int depth) {
        switch (peek()) {
            case '{': return object(depth);
            case '[': return array(depth, false);
            case '"': return string();
            case 't': return lit("true");
            case 'f': return lit("false");
            case 'n': return lit("null");
            case 'N': return lit("NaN");
            case 'I': return lit("Infinity");
            default: return number();
        }
    }
    bool number() {
        if (peek() == '-') {
            ++i_;
            if (peek() == 'I') return lit("Infinity");
        }
        if (peek() == '0') {
            ++i_;
        } else if (digit(peek())) {
            while (digit(peek())) ++i_;
        } else {
            return false;
        }
        if (peek() == '.' && i_ + 1 < s_.size() && digit(s_[i_ + 1])) {
            ++i_;
            while (digit(peek())) ++i_;
        }
        if (peek() == 'e' || peek() == 'E') {
            size_t save = i_++;
            if (peek() == '+' || peek() == '-') ++i_;
            if (!digit(peek())) {
                i_ = save;  // "1e" is the number 1 followed by extra data
                return true;
            }
            while (digit(peek())) ++i_;
        }
        return true;
    }
    bool string() {
        ++i_;  // opening quote
        while (i_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (++i_ >= s_.size()) return false;
                char e = s_[i_];
                if (e == 'u') {
                    for (int k = 1; k <= 4; ++k)
                        if (i_ + k >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_ + k]))) return false;
                    i_ += 4;
                } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                    return false;
                }
            }
            ++i_;
        }
        return false;
    }
    bool object(int depth) {
        if (depth >= kMaxDepth) return false;
        ++i_;
        skip_ws();
        if (peek() == '}') {
            ++i_;
            return true;
        }
        for (;;) {
            skip_ws();
            if (peek() != '"' || !string()) return false;
            skip_ws();
            if (peek() != ':') return false;
            ++i_;
            skip_ws();
            if (!value(depth + 1)) return false;
            skip_ws();
            if (peek() == ',') { ++i_; continue; }
            if (peek() == '}') { ++i_; return true; }
            return false;
        }
    }
    bool array(int depth, bool top_level) {
        if (depth >= kMaxDepth) return false;
        ++i_;
        skip_ws();
        if (peek() == ']') {
            ++i_;
            return true;
        }
        for (;;) {
            skip_ws();
            if (top_level && peek() != '{') all_objects = false;
            if (!value(depth + 1)) return false;
            skip_ws();
            if (peek() == ',') { ++i_; continue; }
            if (peek() == ']') { ++i_; return true; }
            return false;
        }
    }
};

}  // namespace

bool is_json(std::string_view text) {
    JsonScanner sc(text);
    char kind = sc.top();
    return kind == 'o' || (kind == 'a' && sc.all_objects);
}

namespace {

// The interpreter keeps a text's characters at the width its widest needs:
// ASCII (0) and Latin-1 (1) in one byte each, the rest of the basic plane in
// two, the other planes in four.
unsigned char_class(unsigned char utf8_lead) {
    if (utf8_lead < 0x80) return 0;
    if (utf8_lead < 0xC4) return utf8_lead >= 0xC2 ? 1 : 4;  // a byte that starts no character: the widest
    return utf8_lead < 0xF0 ? 2 : 4;
}

// The same for the character of a \u escape; a high surrogate may pair with
// the next escape into a character of the other planes.
unsigned escape_class(std::string_view hex) {
    if (hex.size() < 4) return 4;
    unsigned value = 0;
    for (char c : hex) {
        auto d = static_cast<unsigned char>(c);
        if (!std::isxdigit(d)) return 4;
        value = value * 16 + (std::isdigit(d) ? d - '0' : (d | 0x20) - 'a' + 10);
    }
    if (value < 0x80) return 0;
    if (value < 0x100) return 1;
    return value >= 0xD800 && value < 0xDC00 ? 4 : 2;
}

unsigned bytes_per_char(unsigned char_class) { return std::max(1u, char_class); }

// What the interpreter's builders take at their peak for room of `length`
// characters at the width of `char_class`: a builder starts narrow, and when
// a wider character comes it copies what it has into wider room, letting go
// of the narrower room (at most half as wide, and apart from ASCII text)
// only after.
size_t widening_peak(size_t length, unsigned char_class) {
    if (char_class == 0) return length;
    return length * (bytes_per_char(char_class) + std::max(1u, char_class / 2));
}

// Most texts are ASCII: one pass the compiler vectorizes tells so, before
// the characters are classed (every request's text is costed).
bool all_ascii(std::string_view s) {
    unsigned char any = 0;
    for (char c : s) any |= static_cast<unsigned char>(c);
    return (any & 0x80) == 0;
}

}  // namespace

size_t utf8_text_cost(std::string_view utf8) {
    constexpr size_t kPerText = 512;  // the headers of both rooms, and their terminators
    unsigned widest = 0;
    if (!all_ascii(utf8))
        for (size_t i = 0; i < utf8.size() && widest < 4; ++i) {
            const auto b = static_cast<unsigned char>(utf8[i]);
            if ((b & 0xC0) != 0x80) widest = std::max(widest, char_class(b));
        }
    // The decoder makes room for as many characters as there are bytes.
    return kPerText + widening_peak(utf8.size(), widest);
}

namespace {

// Where the interpreter's strict UTF-8 decoder stops on `s` (an overlong
// form, a surrogate, a code point past U+10FFFF, a sequence cut short), or
// npos when it takes all of it; `widest` is the widest class of the
// characters before.
size_t strict_utf8_error(std::string_view s, unsigned& widest) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    widest = 0;
    for (size_t i = 0; i < n;) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return i;
        }
        if (i + 1 >= n || p[i + 1] < lo || p[i + 1] > hi) return i;
        for (size_t k = 2; k < len; ++k)
            if (i + k >= n || (p[i + k] & 0xC0) != 0x80) return i;
        widest = std::max(widest, char_class(b));
        i += len;
    }
    return std::string_view::npos;
}

}  // namespace

size_t utf8_decode_cost(std::string_view utf8) {
    if (all_ascii(utf8)) return utf8_text_cost(utf8);
    unsigned widest = 0;
    if (strict_utf8_error(utf8, widest) == std::string_view::npos) return utf8_text_cost(utf8);
    // The decoder's room for every byte at the width reached before the
    // error (and its widening copies on the way there), beside the error's
    // copy of the bytes and its message.
    constexpr size_t kPerError = 2048;
    const size_t n = utf8.size();
    return kPerError + std::max(widening_peak(n, widest), n * bytes_per_char(widest) + n);
}

size_t json_parse_cost(std::string_view text) {
    constexpr size_t kPerParse = 2048, kPerValue = 128;
    size_t values = 1, cost = kPerParse;
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const char c = text[i++];
        if (c != '"') {
            if (c == '[' || c == '{' || c == ',' || c == ':') ++values;
            ++cost;  // a number's digits, copied once while it is read
            continue;
        }
        size_t chars = 0;
        unsigned widest = 0;
        bool escaped = false;
        while (i < n && text[i] != '"') {
            auto b = static_cast<unsigned char>(text[i]);
            if (b == '\\') {
                escaped = true;
                ++chars;
                if (i + 1 < n && text[i + 1] == 'u') {
                    widest = std::max(widest, escape_class(text.substr(i + 2, 4)));
                    i += 6;
                } else {
                    i += 2;
                }
                continue;
            }
            if ((b & 0xC0) != 0x80) {
                ++chars;
                widest = std::max(widest, char_class(b));
            }
            ++i;
        }
        ++i;  // the closing quote
        // Without escapes a string is cut from the text at its exact size;
        // with them it is built in a buffer that grows by a quarter at a time
        // and widens as wider characters come.
        cost += escaped ? widening_peak(chars + chars / 4, widest) : chars * bytes_per_char(widest);
    }
    return cost + kPerValue * values;
}

void check_json_text(std::string_view text) {
    JsonScanner sc(text);
    if (sc.top() != 0) return;
    const size_t stop = std::min(sc.position(), text.size());
    size_t line = 1, column = 1, chars = 0;
    for (size_t i = 0; i < stop; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
        ++chars;
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    throw std::invalid_argument("the text is not valid JSON: line " + std::to_string(line) + " column " +
                                std::to_string(column) + " (char " + std::to_string(chars) + ")");
}

}  // namespace orv::core
