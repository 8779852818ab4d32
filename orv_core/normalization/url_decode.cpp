/*
 * Decodes percent escapes in zone texts. The overlong fix rewrites two-byte overlong escapes of
 * punctuation as plain escapes. percent_decode turns escapes into bytes and decodes them as UTF-8.
 * data_urldecode runs this pair twice, so doubly escaped input is decoded as well.
 */
#include "orv_core/normalization/url_decode.hpp"

#include "orv_core/core/regex/regex.hpp"
#include "orv_core/normalization/compiled_patterns.hpp"
#include "orv_core/normalization/utf8_decode.hpp"

namespace orv::normalization {

namespace {

// The value of one hex digit of either case, or -1 so that the caller rejects the escape.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string urldecode_spec_char_replace(std::string_view data) {
    if (data.find('%') == std::string_view::npos) return std::string(data);
    return compiled_patterns().overlong.sub(R"(%2\1)", data);
}

std::string percent_decode(std::string_view data) {
    if (data.find('%') == std::string_view::npos) return std::string(data);
    // `run` gathers the current ASCII stretch, with escapes already made bytes, until a non-ASCII
    // character or the end flushes it: "%C3%A9" gives C3 A9 and so "é", while a lone "%E9" gives
    // U+FFFD.
    std::string out, run;
    out.reserve(data.size());
    size_t i = 0, n = data.size();
    auto flush = [&] {
        out += utf8_decode_replacing(run);
        run.clear();
    };
    while (i < n) {
        auto b = static_cast<unsigned char>(data[i]);
        if (b >= 0x80) {
            // Characters outside ASCII are copied; bytes of two ASCII runs
            // never join into one character.
            flush();
            size_t j = i;
            while (j < n && static_cast<unsigned char>(data[j]) >= 0x80) ++j;
            out.append(data, i, j - i);
            i = j;
            continue;
        }
        int h1, h2;
        // A '%' needs two hex digits after it; "%4" or "%zz" is kept as written.
        if (b == '%' && i + 2 < n && (h1 = hex_digit(data[i + 1])) >= 0 &&
            (h2 = hex_digit(data[i + 2])) >= 0) {
            run += static_cast<char>(h1 * 16 + h2);
            i += 3;
        } else {
            run += static_cast<char>(b);
            ++i;
        }
    }
    flush();
    return out;
}

std::string data_urldecode(std::string_view data) {
    std::string once = percent_decode(urldecode_spec_char_replace(data));
    return percent_decode(urldecode_spec_char_replace(once));
}

}  // namespace orv::normalization
