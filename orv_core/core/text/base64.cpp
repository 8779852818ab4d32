/*
 * Checks, encodes and decodes base64 in the standard alphabet with "=" padding. is_base64 is the
 * strict test: the length is a multiple of four, only alphabet characters come before the padding,
 * and the unused bits are zero. b64encode writes that same form. b64decode_lenient skips
 * characters outside the alphabet and stops at the pad that closes a group. All three map
 * characters through b64_value, which gives the index in kB64Alphabet, or -1.
 */
#include "orv_core/core/text/base64.hpp"

#include "orv_core/core/text/text.hpp"

namespace orv::core {

namespace {

constexpr std::string_view kB64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// "^\d+={,2}$": digits (any Unicode decimal digit), up to two "=", then the
// end or a final line feed.
bool digits_with_padding(std::string_view text) {
    std::u32string t = to_u32(text);
    size_t i = 0;
    while (i < t.size() && is_decimal_char(t[i])) ++i;
    if (i == 0) return false;
    size_t eq = 0;
    while (i < t.size() && t[i] == U'=' && eq < 2) ++i, ++eq;
    return i == t.size() || (i + 1 == t.size() && t[i] == U'\n');
}

}  // namespace

bool is_base64(std::string_view s) {
    // Digit runs such as "1234" pass every later test, so they are ruled out first; the empty
    // string passes them all.
    if (digits_with_padding(s)) return false;
    if (s.size() % 4 != 0) return false;
    size_t pad = 0;
    if (!s.empty() && s.back() == '=') pad = (s.size() >= 2 && s[s.size() - 2] == '=') ? 2 : 1;
    size_t data = s.size() - pad;
    for (size_t i = 0; i < data; ++i)
        if (b64_value(s[i]) < 0) return false;
    if (pad == 0) return true;
    // The bits of the last data character that carry nothing must be zero.
    int last = b64_value(s[data - 1]);
    // For "QQ==", 'Q' is 16 and 16 & 0x0F is 0, so it passes; "QR==" leaves bit 0 set and fails.
    return pad == 2 ? (last & 0x0F) == 0 : (last & 0x03) == 0;
}

std::string b64encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        out += kB64Alphabet[v >> 18];
        out += kB64Alphabet[(v >> 12) & 63];
        out += kB64Alphabet[(v >> 6) & 63];
        out += kB64Alphabet[v & 63];
    }
    // One leftover byte gives two characters and "==": for "M", 0x4D << 16 gives indexes 19 and
    // 16, so the result is "TQ==".
    if (i + 1 == bytes.size()) {
        unsigned v = b(i) << 16;
        out += kB64Alphabet[v >> 18];
        out += kB64Alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned v = (b(i) << 16) | (b(i + 1) << 8);
        out += kB64Alphabet[v >> 18];
        out += kB64Alphabet[(v >> 12) & 63];
        out += kB64Alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string b64decode_lenient(std::string_view in) {
    std::string out;
    out.reserve(in.size() / 4 * 3 + 3);
    unsigned acc = 0;
    int bits = 0, q = 0;
    size_t data_chars = 0;
    const size_t n = in.size();
    for (size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(in[i]);
        int v = b64_value(static_cast<char>(c));
        if (v >= 0) {
            acc = (acc << 6) | static_cast<unsigned>(v);
            bits += 6;
            q = (q + 1) & 3;
            ++data_chars;
            // A byte goes out once eight bits are held, and the mask keeps only the bits not yet
            // written, so acc never needs more than 14 bits.
            if (bits >= 8) {
                bits -= 8;
                out.push_back(static_cast<char>((acc >> bits) & 0xFF));
                acc &= (1u << bits) - 1;
            }
            continue;
        }
        if (c != '=' || q < 2) continue;  // outside the alphabet, or a stray pad
        // A pad after three data characters, or two pads after two (with skipped characters
        // allowed between them), ends decoding, and later data is ignored.
        if (q == 3) return out;           // the pad closes the group
        // q == 2: a second pad (after anything but data) closes the group.
        size_t j = i + 1;
        while (j < n && in[j] != '=' && b64_value(in[j]) < 0) ++j;
        if (j < n && in[j] == '=') return out;
    }
    // One data character in the last group gives only six bits, too few for a byte; two or three
    // data characters left without their pads are incorrect padding.
    if (q == 1)
        throw Base64Error("Invalid base64-encoded string: number of data characters (" +
                          std::to_string(data_chars) + ") cannot be 1 more than a multiple of 4");
    if (q != 0) throw Base64Error("Incorrect padding");
    return out;
}

int b64_value(char ch) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace orv::core
