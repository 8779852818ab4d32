/*
 * Implements the text helpers declared in text_utf8.hpp on UTF-8 held in std::string. Counting and
 * the ASCII test work on bytes, and the digit test works on code points. White-space stripping and
 * splitting convert to UTF-32 through core, apply its white-space rules and convert back.
 * Splitting, replacing and joining on a given separator work on bytes, which is exact for UTF-8
 * because no character's encoding occurs inside another's.
 */
#include "orv_core/normalization/text_utf8.hpp"

#include "orv_core/core/text.hpp"

namespace orv::normalization {

// Counts each byte that is not a continuation byte (10xxxxxx), so "é" (C3 A9) counts once.
size_t code_points(std::string_view text) {
    size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::string strip_ws(std::string_view text) {
    // ASCII text is trimmed directly as bytes, skipping the two conversions; core::is_space then
    // decides on single bytes.
    if (is_ascii(text)) {
        size_t b = 0, e = text.size();
        while (b < e && core::is_space(static_cast<unsigned char>(text[b]))) ++b;
        while (e > b && core::is_space(static_cast<unsigned char>(text[e - 1]))) --e;
        return std::string(text.substr(b, e - b));
    }
    std::u32string u = core::to_u32(text);
    return core::to_utf8(core::strip(u));
}

std::vector<std::string> split_ws(std::string_view text) {
    std::u32string u = core::to_u32(text);
    std::vector<std::string> out;
    for (std::u32string_view w : core::split_ws(u)) out.push_back(core::to_utf8(w));
    return out;
}

std::vector<std::string> split_on(std::string_view text, std::string_view sep) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t k = text.find(sep, at);
        if (k == std::string_view::npos) break;
        // Adjacent or edge separators give empty items: "a//b" on "/" gives "a", "", "b", and ""
        // gives one empty item.
        out.emplace_back(text.substr(at, k - at));
        at = k + sep.size();
    }
    out.emplace_back(text.substr(at));
    return out;
}

std::string replace_all(std::string_view text, std::string_view old, std::string_view repl) {
    std::string out;
    size_t at = 0;
    for (;;) {
        size_t k = text.find(old, at);
        if (k == std::string_view::npos) break;
        out.append(text, at, k - at);
        out += repl;
        at = k + old.size();
    }
    out.append(text, at, std::string_view::npos);
    return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

bool is_digits_utf8(std::string_view text) { return core::is_digits(core::to_u32(text)); }

bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace orv::normalization
