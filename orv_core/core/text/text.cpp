/*
 * Text helpers that follow an interpreter's Unicode rules: UTF-8 to code point conversion and
 * back, digit, decimal and word tests, and lowercasing with context-dependent special cases.
 * Whitespace stripping, splitting and collapsing are built on these. Character tests ask ICU, but
 * any character ICU dates after Unicode 14.0 is treated as unassigned, so answers match the
 * interpreter's database. Byte-level helpers split, replace and join strings, and shorten long
 * text by cutting after a number of characters and handing the kept head to masked_head.
 */
#include "orv_core/core/text/text.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "orv_core/core/text/secrets.hpp"

namespace orv::core {

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    to_u32(s, out);
    return out;
}

// Clears out first, so a caller can reuse one buffer. One slot per byte is an upper bound, since
// every code point takes at least one byte. Each step advances by the size utf8_char_at reports.
void to_u32(std::string_view s, std::u32string& out) {
    out.clear();
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const Utf8Char c = utf8_char_at(s, i);
        out.push_back(c.cp);
        i += c.size;
    }
}

// Picks 1 to 4 bytes by range. For example, U+00E9 is below 0x800, so it becomes 0xC3 (0xC0|0x03)
// and 0xA9 (0x80|0x29).
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    // One byte per code point is the least the output can take.
    out.reserve(text.size());
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

namespace {
// The interpreter's character database is Unicode 14; ICU may know newer
// characters, which the interpreter treats as unassigned.
bool known_to_interpreter(char32_t c) {
    UVersionInfo age;
    u_charAge(static_cast<UChar32>(c), age);
    // age[0] is the major and age[1] the minor Unicode version that added c. Ages 13.0 and 14.0
    // pass; 14.1 and 15.0 fail.
    return age[0] < 14 || (age[0] == 14 && age[1] == 0);
}
}  // namespace

bool is_digit_char(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    if (!known_to_interpreter(c)) return false;
    int t = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
    // Decimal or digit numeric types pass, so superscript two counts while a vulgar fraction,
    // whose type is numeric, does not.
    return t == U_NT_DECIMAL || t == U_NT_DIGIT;
}

bool is_digits(std::u32string_view text) {
    // An empty text is not digits.
    if (text.empty()) return false;
    for (char32_t c : text)
        if (!is_digit_char(c)) return false;
    return true;
}

bool is_decimal_char(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    if (!known_to_interpreter(c)) return false;
    // Narrower than is_digit_char: only general category Nd passes, so superscript digits fail
    // here.
    return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

bool is_word_char(char32_t c) {
    if (c < 0x80)
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!known_to_interpreter(c)) return false;
    // str.isalnum(): a letter (L*), or any numeric type (decimal, digit,
    // numeric).
    auto uc = static_cast<UChar32>(c);
    if (U_GET_GC_MASK(uc) & U_GC_L_MASK) return true;
    return u_getIntPropertyValue(uc, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

namespace {

bool is_cased(char32_t c) {
    return known_to_interpreter(c) && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED);
}

bool is_case_ignorable(char32_t c) {
    return known_to_interpreter(c) && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE);
}

// The interpreter's final-sigma test for the capital sigma at i: a cased
// letter before it (skipping case-ignorable characters) and none after it.
bool final_sigma(std::u32string_view t, size_t i) {
    // Walks left past case-ignorable characters such as apostrophes to find a cased letter. Then
    // it walks right past them, requiring the end of text or an uncased character. For "ΑΣ", Α is
    // cased and nothing follows, so the sigma is final.
    size_t j = i;
    while (j > 0 && is_case_ignorable(t[j - 1])) --j;
    if (j == 0 || !is_cased(t[j - 1])) return false;
    for (j = i + 1; j < t.size() && is_case_ignorable(t[j]); ++j) {
    }
    return j == t.size() || !is_cased(t[j]);
}

}  // namespace

std::u32string lower(std::u32string_view t) {
    std::u32string out;
    out.reserve(t.size());
    for (size_t i = 0; i < t.size(); ++i) {
        char32_t c = t[i];
        if (c < 0x80) {
            out.push_back(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
        } else if (c == 0x130) {  // the one full mapping longer than one character
            out.push_back(U'i');
            // U+0130 lowers to i followed by combining dot above, so the output can be longer than
            // the input.
            out.push_back(0x307);
        } else if (c == 0x3A3) {
            // Capital sigma becomes final sigma 0x3C2 at the end of a word, else 0x3C3.
            out.push_back(final_sigma(t, i) ? 0x3C2 : 0x3C3);
        } else {
            // u_tolower is a one-to-one mapping. Characters unknown to the interpreter pass
            // through unchanged.
            out.push_back(known_to_interpreter(c) ? static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))) : c);
        }
    }
    return out;
}

std::u32string_view strip(std::u32string_view t) {
    size_t b = 0, e = t.size();
    while (b < e && is_space(t[b])) ++b;
    while (e > b && is_space(t[e - 1])) --e;
    return t.substr(b, e - b);
}

// Runs of whitespace separate words. An empty or all-space text gives no words. The views point
// into t, which must outlive them.
std::vector<std::u32string_view> split_ws(std::u32string_view t) {
    std::vector<std::u32string_view> out;
    size_t i = 0, n = t.size();
    while (i < n) {
        while (i < n && is_space(t[i])) ++i;
        size_t start = i;
        while (i < n && !is_space(t[i])) ++i;
        if (i > start) out.push_back(t.substr(start, i - start));
    }
    return out;
}

std::u32string_view strip_chars(std::u32string_view t, std::u32string_view chars) {
    size_t b = 0, e = t.size();
    while (b < e && chars.find(t[b]) != std::u32string_view::npos) ++b;
    while (e > b && chars.find(t[e - 1]) != std::u32string_view::npos) --e;
    return t.substr(b, e - b);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

size_t code_points(std::string_view text) {
    size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::string shortened(std::string_view text, size_t shown) {
    // Cheap first test: no more bytes than characters shown.
    if (text.size() <= shown) return std::string(text);
    const size_t length = code_points(text);
    if (length <= shown) return std::string(text);
    return shortened_from_head(text, shown, length, true);
}

std::string shortened_from_head(std::string_view head, size_t shown, size_t length, bool whole) {
    size_t cut = 0;
    // Finds the byte where character number shown starts. With shown 2 on "aéb", the lead bytes of
    // a and é raise n to 2, then b's lead byte matches and cut is 3.
    for (size_t n = 0; cut < head.size(); ++cut)
        if ((static_cast<unsigned char>(head[cut]) & 0xC0) != 0x80 && n++ == shown) break;
    // Keeps up to mask_reach() bytes past the cut, bounded by head. masked_head is told the text
    // is whole only if that span reaches head's end.
    const size_t end = std::min(head.size(), cut + mask_reach());
    return masked_head(head.substr(0, end), cut, whole && end == head.size()) + "... (" + std::to_string(length) +
           " characters)";
}

bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool is_digits_utf8(std::string_view text) { return is_digits(to_u32(text)); }

std::string strip_ws(std::string_view text) {
    // Pure ASCII is stripped on bytes, skipping both conversions.
    if (is_ascii(text)) {
        size_t b = 0, e = text.size();
        while (b < e && is_space(static_cast<unsigned char>(text[b]))) ++b;
        while (e > b && is_space(static_cast<unsigned char>(text[e - 1]))) --e;
        return std::string(text.substr(b, e - b));
    }
    std::u32string u = to_u32(text);
    return to_utf8(strip(u));
}

std::vector<std::string> split_ws(std::string_view text) {
    std::u32string u = to_u32(text);
    std::vector<std::string> out;
    for (std::u32string_view w : split_ws(std::u32string_view(u))) out.push_back(to_utf8(w));
    return out;
}

std::string collapse_ws(std::string_view text) {
    std::u32string u = to_u32(text);
    std::u32string out;
    out.reserve(u.size());
    bool in_run = false;
    for (char32_t c : u) {
        // Each run of whitespace, leading and trailing runs included, becomes a single space.
        if (is_space(c)) {
            if (!in_run) out.push_back(U' ');
            in_run = true;
        } else {
            out.push_back(c);
            in_run = false;
        }
    }
    return to_utf8(out);
}

std::vector<std::string> split_on(std::string_view text, std::string_view sep) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        // n separators give n+1 parts. Adjacent separators give empty parts, and text without sep
        // comes back as one part.
        size_t k = text.find(sep, at);
        if (k == std::string_view::npos) break;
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
        // Matches are found left to right and never overlap, because the search resumes after each
        // replaced occurrence.
        size_t k = text.find(old, at);
        if (k == std::string_view::npos) break;
        out.append(text, at, k - at);
        out += repl;
        at = k + old.size();
    }
    out.append(text, at, std::string_view::npos);
    return out;
}

std::string replace_spans(std::string_view text, const std::vector<Span>& spans, std::string_view repl) {
    std::string out;
    size_t at = 0;
    // Expects spans sorted with each begin at or after the previous end, since s.begin - at is
    // unsigned. Each span becomes one copy of repl.
    for (const Span& s : spans) {
        out.append(text, at, s.begin - at);
        out += repl;
        at = s.end;
    }
    out.append(text, at, std::string_view::npos);
    return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        // The separator goes only between items, so an empty list gives an empty string.
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

}  // namespace orv::core
