#pragma once
// Code-point level text helpers shared by every subsystem: conversion between
// UTF-8 and UTF-32, the interpreter's white-space and digit rules, and the
// interpreter's str operations on UTF-8 texts (lone surrogates kept in their
// three-byte form; lengths count code points).
#include <string>
#include <string_view>
#include <vector>

namespace orv::core {

// Whether `text` holds `part` anywhere.
inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The code point that starts at byte `i` (within the text) of a UTF-8 text,
// and the bytes it takes. Surrogates encoded as three bytes are code points;
// any other malformed byte is U+FFFD, one byte long.
struct Utf8Char {
    char32_t cp;
    size_t size;
};
inline Utf8Char utf8_char_at(std::string_view utf8_text, size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(utf8_text.data());
    const unsigned char b = p[i];
    if (b < 0x80) return {b, 1};
    const size_t len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? (b <= 0xEF ? 3 : 0) : b >= 0xC2 ? 2 : 0;
    if (len == 0 || i + len > utf8_text.size()) return {0xFFFD, 1};
    char32_t cp = b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) return {0xFFFD, 1};
        cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return {0xFFFD, 1};
    return {cp, len};
}

// UTF-8 -> code points, each as utf8_char_at reads it.
std::u32string to_u32(std::string_view utf8_text);
// The same into `out`, replacing what it held (and keeping its capacity).
void to_u32(std::string_view utf8_text, std::u32string& out);
// Code points -> UTF-8 (surrogates encoded as three bytes, never rejected).
std::string to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t cp);

// The interpreter's white space for text: category Zs or bidirectional class
// WS, B or S (TAB..CR, U+001C..U+001F, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
constexpr bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Numeric type Decimal or Digit (str.isdigit of one character).
bool is_digit_char(char32_t c);
// Not empty and every character a digit (str.isdigit).
bool is_digits(std::u32string_view text);
// Unicode general category Nd (what "\d" matches).
bool is_decimal_char(char32_t c);
// A word character of the interpreter's re (str.isalnum() or "_"): what
// "\w" matches there.
bool is_word_char(char32_t c);
// str.lower(): full lower-case mapping, with the final-sigma rule.
std::u32string lower(std::u32string_view text);

// str.strip() / str.split() with the white space above.
std::u32string_view strip(std::u32string_view text);
std::vector<std::u32string_view> split_ws(std::u32string_view text);
// Strip every character of `chars` at both ends (str.strip(chars)).
std::u32string_view strip_chars(std::u32string_view text, std::u32string_view chars);
// Their results are views into `text`, so a text that dies at the end of the
// call is refused: in `for (auto w : split_ws(to_u32(line)))` the words would
// be read after their text was freed. Keep the text in a variable, or use
// the UTF-8 forms below, which return their own texts.
std::u32string_view strip(std::u32string&&) = delete;
std::vector<std::u32string_view> split_ws(std::u32string&&) = delete;
std::u32string_view strip_chars(std::u32string&&, std::u32string_view) = delete;

// ASCII-only lower-casing, enough for scheme and keyword tests.
std::string ascii_lower(std::string_view text);

// On UTF-8 texts:
// len(text): the number of code points.
size_t code_points(std::string_view text);
bool is_ascii(std::string_view text);
// What a peer sent, for a message or an event: the text itself, or its first
// `shown` characters followed by "... (N characters)" when it is longer, so
// that no peer decides the size of a log line. A text that is cut is masked
// first (core::masked_head): a known secret or a URL's user information that
// the cut splits is shown as "***", not as its first characters.
inline constexpr size_t kShownPeerChars = 1000;
std::string shortened(std::string_view text, size_t shown = kShownPeerChars);
// The same for a text of `length` characters, more than `shown`, of which
// `head` holds the first ones: at least core::mask_reach() bytes past the
// cut, or all of it (`whole`).
std::string shortened_from_head(std::string_view head, size_t shown, size_t length, bool whole);
// str.isdigit()
bool is_digits_utf8(std::string_view text);
// str.strip() and str.split() with the white space above.
std::string strip_ws(std::string_view text);
std::vector<std::string> split_ws(std::string_view text);
// Every run of white space becomes one space (re.sub(r"\s+", " ", text)).
std::string collapse_ws(std::string_view text);
// str.split(sep) with a non-empty separator; an empty text gives one empty
// piece.
std::vector<std::string> split_on(std::string_view text, std::string_view sep);
// str.replace(old, new) with a non-empty `old`.
std::string replace_all(std::string_view text, std::string_view old, std::string_view repl);
// The bytes [begin, end) of a text.
struct Span {
    size_t begin, end;
};
// `text` with each of `spans` (in order, none overlapping another) replaced
// by `repl`.
std::string replace_spans(std::string_view text, const std::vector<Span>& spans, std::string_view repl);
// sep.join(items)
std::string join(const std::vector<std::string>& items, std::string_view sep);

}  // namespace orv::core
