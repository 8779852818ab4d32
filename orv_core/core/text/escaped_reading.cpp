#include "orv_core/core/text/escaped_reading.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "orv_core/core/text/text.hpp"
#include "orv_core/core/text/url.hpp"

namespace orv::core {

namespace {

// The caller must have checked that two hex digits stand at `at` and `at + 1`: "4e" gives 4 * 16 +
// 14 = 78.
int hex2(std::string_view text, size_t at) {
    return url::hex_value(static_cast<unsigned char>(text[at])) * 16 +
           url::hex_value(static_cast<unsigned char>(text[at + 1]));
}

int hex4(std::string_view text, size_t at) {
    if (at + 4 > text.size()) return -1;
    int v = 0;
    for (size_t k = at; k < at + 4; ++k) {
        const auto c = static_cast<unsigned char>(text[k]);
        if (!url::is_hex(c)) return -1;
        v = v * 16 + url::hex_value(c);
    }
    return v;
}

}  // namespace

DecodedByte percent_byte(std::string_view text, size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '%' || !url::valid_escape(text, i)) return {c, i + 1};
    const auto v = static_cast<unsigned char>(hex2(text, i + 1));
    // With "%255C", the first escape decodes to '%' and "5C" follows, so the result is a backslash
    // ending five bytes on. If "%25" is not followed by two hex digits, it stands for '%' alone.
    if (v == '%' && i + 4 < text.size() && url::is_hex(static_cast<unsigned char>(text[i + 3])) &&
        url::is_hex(static_cast<unsigned char>(text[i + 4])))
        return {static_cast<unsigned char>(hex2(text, i + 3)), i + 5};
    return {v, i + 3};
}

namespace {

// A \u escape at `i`, its backslash and "u" possibly percent-encoded: its
// UTF-16 unit (-1: none) and where it ends.
std::pair<int, size_t> u_escape(std::string_view text, size_t i) {
    const DecodedByte backslash = percent_byte(text, i);
    if (backslash.value != '\\' || backslash.end >= text.size()) return {-1, i};
    const DecodedByte u = percent_byte(text, backslash.end);
    const int unit = u.value == 'u' ? hex4(text, u.end) : -1;
    // This end assumes four hex digits. Callers use it only when the unit is not -1.
    return {unit, u.end + 4};
}

}  // namespace

Unit decoded_unit(std::string_view text, size_t i) {
    const DecodedByte b = percent_byte(text, i);
    // A byte other than a backslash, or a backslash that ends the text, stands for itself.
    if (b.value != '\\' || b.end >= text.size()) return {{static_cast<char>(b.value)}, 1, b.end};
    const DecodedByte e = percent_byte(text, b.end);
    char c = static_cast<char>(e.value);
    switch (e.value) {
        case '"': case '\\': case '/': break;
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'u': {
            auto [unit, end] = u_escape(text, i);
            if (unit < 0) return {{'\\'}, 1, b.end};
            auto cp = static_cast<char32_t>(unit);
            // A high surrogate joins a following low one: D83D then DE00 gives 0x10000 + (0x3D <<
            // 10) + 0x200 = 0x1F600, and `end` then covers both escapes.
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                const auto [low, low_end] = u_escape(text, end);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
                    end = low_end;
                }
            }
            std::string utf8;
            append_utf8(utf8, cp);
            Unit u{{}, utf8.size(), end};
            std::copy(utf8.begin(), utf8.end(), u.bytes);
            return u;
        }
        // A backslash before any other letter stands for itself.
        default: return {{'\\'}, 1, b.end};
    }
    // A short escape is one byte ending after its letter: "%5C%2F" gives '/' with end i + 6.
    return {{c}, 1, e.end};
}

}  // namespace orv::core
