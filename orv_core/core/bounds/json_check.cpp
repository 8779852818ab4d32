#include "orv_core/core/bounds/json_check.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace orv::core {

namespace {

// Eight bytes at a time: long strings (base64 zones above all) are read a
// word at a time.
constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
uint64_t word_at(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}
// Bytes of `w` that are zero (exact as a whole: no false positive).
uint64_t zero_bytes(uint64_t w) { return (w - kOnes) & ~w & kHighs; }
// Whether `w` holds a byte that ends a run of plain string characters: a
// quote, a backslash, a control character, or (kWideToo) a byte of a wider
// character.
template <bool kWideToo>
bool ends_plain_run(uint64_t w) {
    return ((kWideToo ? w & kHighs : 0) | zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\')) |
            ((w - kOnes * 0x20) & ~w & kHighs)) != 0;
}
bool plain_char(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The interpreter keeps a text's characters at the width its widest needs:
// ASCII (class 0) and Latin-1 (1) in one byte each, the rest of the basic
// plane (2) in two, the other planes (4) in four.
unsigned width_of(unsigned char_class) { return std::max(1u, char_class); }

// The class of the character that a UTF-8 lead byte starts, as a bound; a
// byte that starts no character counts as the widest.
unsigned char_class(unsigned char utf8_lead) {
    if (utf8_lead < 0x80) return 0;
    if (utf8_lead < 0xC4) return utf8_lead >= 0xC2 ? 1 : 4;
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

// The length of the sequence that the strict UTF-8 decoder takes at `p`
// (its first byte not ASCII) and its character's class; 0 where the decoder
// stops (an overlong form, a surrogate, a code point past U+10FFFF, a
// sequence cut short).
size_t utf8_sequence(const unsigned char* p, size_t left, unsigned& char_class) {
    const unsigned char b = p[0];
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        char_class = b < 0xC4 ? 1 : 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        char_class = 2;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        char_class = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (left < len || p[1] < lo || p[1] > hi) return 0;
    for (size_t k = 2; k < len; ++k)
        if ((p[k] & 0xC0) != 0x80) return 0;
    return len;
}

// The room the interpreter's UTF-8 decoder takes, followed through a text's
// characters in order. It makes room for as many characters as there are
// bytes, one byte each while they are ASCII; at the first character of a
// wider class it copies what it has into room as wide, and lets the
// narrower room go after: its peak is the sum of both widths at the widest
// such step (ASCII to Latin-1 copies too).
class DecoderRoom {
public:
    void character(unsigned char_class) {
        if (char_class <= class_) return;
        peak_ = std::max(peak_, width_of(class_) + width_of(char_class));
        class_ = char_class;
    }
    // Bytes a byte of UTF-8: at the peak, and once decoded.
    unsigned peak() const { return peak_; }
    unsigned width() const { return width_of(class_); }
    unsigned char_class() const { return class_; }

private:
    unsigned class_ = 0, peak_ = 1;
};

// What the interpreter's builders take at their peak for room of `length`
// characters at the width of `char_class`: a builder starts narrow, and when
// a wider character comes it copies what it has into wider room, letting go
// of the narrower room (at most half as wide, and apart from ASCII text) only
// after.
size_t widening_peak(size_t length, unsigned char_class) {
    if (char_class == 0) return length;
    return length * (width_of(char_class) + std::max(1u, char_class / 2));
}

constexpr size_t kPerText = 512;    // the headers of both rooms, and their terminators
constexpr size_t kPerError = 2048;  // the decoder's error and its message

// What decoding `n` bytes takes: the room at its peak; where the strict
// decoder stops (`valid` false), the room reached before the error (and its
// copies on the way there) beside the error's copy of all the bytes.
size_t decoding_cost(size_t n, const DecoderRoom& room, bool valid) {
    if (valid) return kPerText + n * room.peak();
    return kPerError + std::max(n * room.peak(), n * room.width() + n);
}

// The room of the strict decoder over `s`, and whether it takes all of it.
bool scan_utf8(std::string_view s, DecoderRoom& room) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        if (i + 8 <= n && (word_at(s.data() + i) & kHighs) == 0) {
            i += 8;
            continue;
        }
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        unsigned cls = 0;
        const size_t len = utf8_sequence(p + i, n - i, cls);
        if (len == 0) return false;
        room.character(cls);
        i += len;
    }
    return true;
}

// A validating scanner with the interpreter's json rules: RFC 8259 plus the
// bare words NaN, Infinity and -Infinity. Depth is bounded well below the
// interpreter's recursion limit, so a text that passes also parses there.
// With kCosts it also counts, in the same pass, what decoding the text and
// parsing it take (see utf8_decode_cost and json_parse_cost).
template <bool kCosts>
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

    // For a text that passed: what decoding it takes, and what parsing it
    // takes (as json_parse_cost counts it).
    size_t decode_cost() const { return decoding_cost(s_.size(), room_, utf8_valid_); }
    size_t parse_cost() const {
        constexpr size_t kPerParse = 2048, kPerValue = 128;
        return kPerParse + (s_.size() - string_bytes_) + string_cost_ + kPerValue * values_;
    }

private:
    std::string_view s_;
    size_t i_ = 0;
    // The costs: values (counted by what can stand before one: the start,
    // and "[", "{", "," and ":"), the bytes of strings with their quotes and
    // what the strings built from them take; the decoder's room, up to the
    // first byte it refuses.
    size_t values_ = 1, string_bytes_ = 0, string_cost_ = 0;
    DecoderRoom room_;
    bool utf8_valid_ = true;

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
    // Steps over a "[", "{", "," or ":".
    void structural() {
        ++i_;
        if constexpr (kCosts) ++values_;
    }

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
        const size_t start = i_;
        if (peek() == '-') {
            ++i_;
            if (peek() == 'I') return lit("Infinity");
        }
        const size_t first_digit = i_;
        if (peek() == '0') {
            ++i_;
        } else if (digit(peek())) {
            while (digit(peek())) ++i_;
        } else {
            return false;
        }
        const size_t digits = i_ - first_digit;
        bool integer = true;
        if (peek() == '.' && i_ + 1 < s_.size() && digit(s_[i_ + 1])) {
            integer = false;
            ++i_;
            while (digit(peek())) ++i_;
        }
        if (peek() == 'e' || peek() == 'E') {
            size_t save = i_++;
            if (peek() == '+' || peek() == '-') ++i_;
            if (!digit(peek())) {
                i_ = save;  // "1e" is the number 1 followed by extra data
            } else {
                integer = false;
                while (digit(peek())) ++i_;
            }
        }
        // The interpreter refuses to convert a longer integer: the text does
        // not parse, and the scan stops at the number.
        const size_t limit = max_integer_digits();
        if (integer && limit != 0 && digits > limit) {
            i_ = start;
            return false;
        }
        return true;
    }
    // A string that is not JSON stops the scan where it stops being JSON.
    bool stop_at(size_t i) {
        i_ = std::min(i, s_.size());
        return false;
    }
    bool string() {
        const size_t start = i_;
        const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
        const size_t n = s_.size();
        size_t i = i_ + 1;  // past the opening quote
        size_t chars = 0;
        unsigned widest = 0;
        bool escaped = false;
        for (;;) {
            if (i >= n) return stop_at(i);
            const unsigned char c = p[i];
            // A run of plain characters, a word at a time; without the
            // costs, the bytes of wider characters go with them.
            if (plain_char(c) || (!kCosts && c >= 0x80)) {
                ++i, ++chars;
                while (i + 8 <= n && !ends_plain_run<kCosts>(word_at(s_.data() + i))) i += 8, chars += 8;
                continue;
            }
            if (c == '"') break;
            if (c < 0x20) return stop_at(i);
            if (c == '\\') {
                ++chars;
                if (++i >= n) return stop_at(i);
                const unsigned char e = p[i];
                if (e == 'u') {
                    for (size_t k = 1; k <= 4; ++k)
                        if (i + k >= n || !std::isxdigit(p[i + k])) return stop_at(i);
                    if constexpr (kCosts) widest = std::max(widest, escape_class(s_.substr(i + 1, 4)));
                    i += 4;
                } else if (std::string_view("\"\\/bfnrt").find(static_cast<char>(e)) == std::string_view::npos) {
                    return stop_at(i);
                }
                escaped = true;
                ++i;
                continue;
            }
            // A byte of a wider character.
            if (utf8_valid_) {
                i = wide_run(p, i, n, chars, widest);
                if (utf8_valid_) continue;
            }
            // Past the decoder's stop the text fails to decode: its bytes
            // are still scanned as the JSON test scans them, and each that
            // starts a character classed by itself.
            widest = std::max(widest, char_class(p[i]));
            ++chars, ++i;
            while (i < n && (p[i] & 0xC0) == 0x80) ++i;
        }
        i_ = i + 1;  // past the closing quote
        if constexpr (kCosts) {
            string_bytes_ += i_ - start;
            // Without escapes a string is cut from the text at its exact
            // size; with them it is built in a buffer that grows by a
            // quarter at a time and widens as wider characters come.
            string_cost_ += escaped ? widening_peak(chars + chars / 4, widest) : chars * width_of(widest);
        }
        return true;
    }
    // From a byte of a wider character at `i`, past the characters that
    // follow inside a string (wider ones and plain ones): their count and
    // widest class added; at a byte the strict decoder refuses, utf8_valid_
    // false and that byte's position.
    size_t wide_run(const unsigned char* p, size_t i, size_t n, size_t& chars, unsigned& widest) {
        for (; i < n; ++chars) {
            const unsigned char b = p[i];
            if (b < 0x80) {
                if (!plain_char(b)) break;
                ++i;
                continue;
            }
            unsigned cls;
            size_t len;
            // Two bytes (Latin-1 and the alphabets after it) most often.
            if (b >= 0xC2 && b <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
                cls = b < 0xC4 ? 1 : 2;
                len = 2;
            } else if ((len = utf8_sequence(p + i, n - i, cls)) == 0) {
                utf8_valid_ = false;
                break;
            }
            widest = std::max(widest, cls);
            if (cls > room_.char_class()) room_.character(cls);
            i += len;
        }
        return i;
    }
    bool object(int depth) {
        if (depth >= kMaxDepth) return false;
        structural();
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
            structural();
            skip_ws();
            if (!value(depth + 1)) return false;
            skip_ws();
            if (peek() == ',') { structural(); continue; }
            if (peek() == '}') { ++i_; return true; }
            return false;
        }
    }
    bool array(int depth, bool top_level) {
        if (depth >= kMaxDepth) return false;
        structural();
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
            if (peek() == ',') { structural(); continue; }
            if (peek() == ']') { ++i_; return true; }
            return false;
        }
    }
};

template <bool kCosts>
bool passes(JsonScanner<kCosts>& sc) {
    char kind = sc.top();
    return kind == 'o' || (kind == 'a' && sc.all_objects);
}

// CPython's default; the module's import sets the interpreter's own.
std::atomic<size_t> g_max_integer_digits{4300};

}  // namespace

size_t max_integer_digits() { return g_max_integer_digits.load(std::memory_order_relaxed); }

void set_max_integer_digits(size_t digits) { g_max_integer_digits.store(digits, std::memory_order_relaxed); }

bool is_json(std::string_view text) {
    JsonScanner<false> sc(text);
    return passes(sc);
}

ReceivedText check_received_text(std::string_view text) {
    JsonScanner<true> sc(text);
    if (passes(sc)) return {true, sc.decode_cost(), sc.parse_cost()};
    // Refused: decoded for its message only.
    return {false, utf8_decode_cost(text), 0};
}

Utf8Text utf8_text(std::string_view utf8) {
    // Every byte that starts a character is classed by itself, so that no
    // byte of a text that is not UTF-8 widens it less than a lead byte would.
    DecoderRoom room;
    const size_t n = utf8.size();
    size_t chars = 0;
    for (size_t i = 0; i < n;) {
        if (i + 8 <= n && (word_at(utf8.data() + i) & kHighs) == 0) {
            i += 8, chars += 8;
            continue;
        }
        const auto b = static_cast<unsigned char>(utf8[i++]);
        if ((b & 0xC0) == 0x80) continue;
        ++chars;
        room.character(char_class(b));
    }
    return {decoding_cost(n, room, true), chars * room.width()};
}

size_t utf8_text_cost(std::string_view utf8) { return utf8_text(utf8).decode_cost; }

size_t utf8_decode_cost(std::string_view utf8) {
    DecoderRoom room;
    const bool valid = scan_utf8(utf8, room);
    return decoding_cost(utf8.size(), room, valid);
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
        cost += escaped ? widening_peak(chars + chars / 4, widest) : chars * width_of(widest);
    }
    return cost + kPerValue * values;
}

void check_json_text(std::string_view text) {
    JsonScanner<false> sc(text);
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
