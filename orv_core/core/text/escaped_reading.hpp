#pragma once
// A text read through the escapes that encoders write: percent-encoding
// (once, or twice as "%25XX") and JSON's escapes, each possibly
// percent-encoded in turn ("%5C%2F" for "\/"). The masking of known secrets
// reads texts this way (core/text/spelling_matcher.hpp).
#include <cstddef>
#include <string_view>

namespace orv::core {

// The most bytes of a text that one byte of its decoded reading takes: a
// character written as a \u escape whose backslash and "u" are each
// percent-encoded twice ("%255C%2575" and four hex digits).
inline constexpr size_t kUnitBytes = 14;

// The byte at `i` read through percent-encoding: "%XX", or "%25XX" (the
// escape percent-encoded once more), else the byte itself.
struct DecodedByte {
    unsigned char value;
    size_t end;  // where it ends in the text
};
DecodedByte percent_byte(std::string_view text, size_t i);

// The bytes that the text's unit at `i` stands for, in a reading where
// percent escapes and JSON escapes are decoded: a JSON escape, its backslash
// and the character after it possibly percent-encoded (a \u escape in
// either case of hex digits, a surrogate pair as one character, a lone
// surrogate as the three bytes no secret holds), else a percent escape, else
// the byte itself.
struct Unit {
    char bytes[4];
    size_t size;
    size_t end;  // where the unit ends in the text
};
Unit decoded_unit(std::string_view text, size_t i);

}  // namespace orv::core
