/*
 * One scanner, well_formed_at, measures at each position either a well-formed sequence or the
 * maximal ill-formed part to skip. decode drives it for the strict, dropping and replacing entry
 * points, appending to a fresh string. The in-place variant compacts the kept bytes toward the
 * start of the caller's buffer. Well-formed bytes are copied unchanged, so the output holds no
 * ill-formed sequence.
 */
#include "orv_core/normalization/utf8_decode.hpp"

#include <cstring>
#include <utility>

namespace orv::normalization {

namespace {

enum class Mode { kStrict, kDrop, kReplace };

// Length of the well-formed sequence at p[i], or 0 with `bad` set to the
// length of the maximal ill-formed subsequence there (at least 1).
size_t well_formed_at(const unsigned char* p, size_t n, size_t i, size_t& bad) {
    unsigned char b = p[i];
    if (b < 0x80) return 1;
    size_t need;
    // The tighter second-byte ranges after E0, ED, F0 and F4 reject overlong forms, surrogates and
    // values above U+10FFFF; later bytes always take 80..BF.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b == 0xE0) {
        need = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
        need = 2;
    } else if (b == 0xED) {
        need = 2, hi = 0x9F;  // no surrogates
    } else if (b == 0xF0) {
        need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
        need = 3;
    } else if (b == 0xF4) {
        need = 3, hi = 0x8F;
    } else {
        // 80..C1 and F5..FF never start a sequence and are skipped one byte at a time.
        bad = 1;
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        unsigned char lo_k = k == 1 ? lo : 0x80, hi_k = k == 1 ? hi : 0xBF;
        if (i + k >= n || p[i + k] < lo_k || p[i + k] > hi_k) {
            // bad counts the bytes already accepted, so the failing byte starts the next attempt:
            // E2 82 41 skips E2 82 and then keeps 41; running off the end is counted the same way.
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

bool decode(std::string_view bytes, Mode mode, std::string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size(), i = 0;
    out.reserve(n);
    while (i < n) {
        size_t bad = 0;
        size_t len = well_formed_at(p, n, i, bad);
        if (len) {
            out.append(bytes.data() + i, len);
            i += len;
            continue;
        }
        if (mode == Mode::kStrict) return false;
        if (mode == Mode::kReplace) out += "\xEF\xBF\xBD";
        i += bad;
    }
    return true;
}

}  // namespace

std::optional<std::string> utf8_decode_strict(std::string_view bytes) {
    std::string out;
    if (!decode(bytes, Mode::kStrict, out)) return std::nullopt;
    return out;
}

std::string utf8_decode_dropping(std::string_view bytes) {
    std::string out;
    decode(bytes, Mode::kDrop, out);
    return out;
}

std::string utf8_decode_dropping_in_place(std::string&& bytes) {
    // What is kept moves toward the start: it is read before it is overwritten.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0, kept = 0;
    while (i < n) {
        size_t bad = 0;
        const size_t len = well_formed_at(p, n, i, bad);
        if (!len) {
            i += bad;
            continue;
        }
        // Bytes are moved only once a drop has opened a gap; memmove is used because source and
        // target can overlap.
        if (kept != i) std::memmove(&bytes[kept], &bytes[i], len);
        kept += len;
        i += len;
    }
    bytes.resize(kept);
    return std::move(bytes);
}

std::string utf8_decode_replacing(std::string_view bytes) {
    std::string out;
    decode(bytes, Mode::kReplace, out);
    return out;
}

}  // namespace orv::normalization
