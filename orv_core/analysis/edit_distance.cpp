#include "orv_core/analysis/edit_distance.hpp"

#include <algorithm>
#include <climits>
#include <string>

namespace orv::analysis {

using u32sv = std::u32string_view;

BitPattern::BitPattern(u32sv text) : size_(text.size()), words_((text.size() + 63) / 64) {
    ascii_.assign(128 * words_, 0);
    for (char32_t c : text)
        if (c >= 128) others_.push_back(c);
    std::sort(others_.begin(), others_.end());
    others_.erase(std::unique(others_.begin(), others_.end()), others_.end());
    other_masks_.assign(others_.size() * words_, 0);
    for (size_t pos = 0; pos < text.size(); ++pos) {
        char32_t c = text[pos];
        uint64_t bit = uint64_t{1} << (pos % 64);
        if (c < 128) {
            ascii_[c * words_ + pos / 64] |= bit;
        } else {
            size_t idx = std::lower_bound(others_.begin(), others_.end(), c) - others_.begin();
            other_masks_[idx * words_ + pos / 64] |= bit;
        }
    }
}

const uint64_t* BitPattern::masks(char32_t c) const {
    if (words_ == 0) return nullptr;
    if (c < 128) return ascii_.data() + c * words_;
    auto it = std::lower_bound(others_.begin(), others_.end(), c);
    if (it == others_.end() || *it != c) return nullptr;
    return other_masks_.data() + (it - others_.begin()) * words_;
}

namespace {

uint64_t low_bits(size_t n) { return n % 64 == 0 ? ~uint64_t{0} : (uint64_t{1} << (n % 64)) - 1; }

}  // namespace

// Bit-parallel LCS: a zero bit of S marks a pattern position that ends a
// longest common subsequence one longer than the position before it.
// `masks_at(i)` gives the masks of the other text's i-th character.
template <class MasksAt>
size_t BitPattern::lcs(size_t other_size, MasksAt masks_at) const {
    if (size_ == 0 || other_size == 0) return 0;
    if (words_ == 1) {
        uint64_t s = ~uint64_t{0};
        for (size_t i = 0; i < other_size; ++i) {
            const uint64_t* m = masks_at(i);
            if (!m) continue;
            uint64_t u = s & m[0];
            s = (s + u) | (s - u);
        }
        return static_cast<size_t>(__builtin_popcountll(~s & low_bits(size_)));
    }
    std::vector<uint64_t> s(words_, ~uint64_t{0});
    for (size_t i = 0; i < other_size; ++i) {
        const uint64_t* m = masks_at(i);
        if (!m) continue;
        uint64_t carry = 0;
        for (size_t w = 0; w < words_; ++w) {
            uint64_t sw = s[w], u = sw & m[w];
            uint64_t x = sw + carry;
            uint64_t c1 = x < carry;
            x += u;
            uint64_t c2 = x < u;
            s[w] = x | (sw - u);
            carry = c1 | c2;
        }
    }
    size_t n = 0;
    for (size_t w = 0; w + 1 < words_; ++w) n += __builtin_popcountll(~s[w]);
    return n + __builtin_popcountll(~s[words_ - 1] & low_bits(size_));
}

size_t BitPattern::lcs(u32sv other) const {
    return lcs(other.size(), [&](size_t i) { return masks(other[i]); });
}

size_t BitPattern::lcs(std::string_view ascii) const {
    return lcs(ascii.size(), [&](size_t i) { return ascii_.data() + (static_cast<unsigned char>(ascii[i]) & 0x7F) * words_; });
}

BitPattern BitPattern::read_through(const std::array<char32_t, 128>& as) const {
    BitPattern out;
    out.size_ = size_;
    out.words_ = words_;
    out.ascii_.resize(ascii_.size());
    for (size_t b = 0; b < 128; ++b)
        std::copy_n(ascii_.data() + (as[b] & 0x7F) * words_, words_, out.ascii_.data() + b * words_);
    return out;
}

double indel_ratio(size_t a_size, size_t b_size, size_t lcs) {
    size_t lensum = a_size + b_size;
    if (lensum == 0) return 1.0;
    return 1.0 - static_cast<double>(lensum - 2 * lcs) / static_cast<double>(lensum);
}

double indel_ratio(const BitPattern& a, u32sv b) { return indel_ratio(a.size(), b.size(), a.lcs(b)); }

double indel_ratio(u32sv a, u32sv b) {
    // The shorter text makes the smaller pattern.
    return a.size() <= b.size() ? indel_ratio(BitPattern(a), b) : indel_ratio(BitPattern(b), a);
}

namespace {

enum class Edit : uint8_t { Replace, Insert, Delete };
struct Editop {
    Edit kind;
    size_t src, dest;
};
using Editops = std::vector<Editop>;

// Walks back from the end of the alignment matrix of s1 (columns) and s2
// (rows) and appends the edit operations in forward order. `vertical(col,
// row)` is D[col][row] - D[col-1][row] of the Levenshtein matrix D (D[i][j]:
// distance of the first i characters of s1 to the first j of s2); cells that
// lie on no minimal alignment may report a larger difference, which never
// changes a decision.
template <class Vertical>
void recover(Editops& ops, u32sv s1, u32sv s2, size_t src_pos, size_t dest_pos, Vertical vertical) {
    Editops back;
    size_t col = s1.size(), row = s2.size();
    while (row && col) {
        if (vertical(col, row) >= 1) {
            --col;
            back.push_back({Edit::Delete, col + src_pos, row + dest_pos});
        } else {
            --row;
            if (row && vertical(col, row) <= -1) {
                back.push_back({Edit::Insert, col + src_pos, row + dest_pos});
            } else {
                --col;
                if (s1[col] != s2[row]) back.push_back({Edit::Replace, col + src_pos, row + dest_pos});
            }
        }
    }
    while (col) {
        --col;
        back.push_back({Edit::Delete, col + src_pos, row + dest_pos});
    }
    while (row) {
        --row;
        back.push_back({Edit::Insert, col + src_pos, row + dest_pos});
    }
    ops.insert(ops.end(), back.rbegin(), back.rend());
}

// s1 of at most 64 characters: the whole matrix as one word of vertical
// differences per row (Hyyrö 2003).
void align_short(Editops& ops, u32sv s1, u32sv s2, size_t src_pos, size_t dest_pos) {
    BitPattern pm(s1);
    std::vector<uint64_t> vp_rows(s2.size()), vn_rows(s2.size());
    uint64_t vp = ~uint64_t{0}, vn = 0;
    for (size_t i = 0; i < s2.size(); ++i) {
        const uint64_t* m = pm.masks(s2[i]);
        uint64_t x = m ? m[0] : 0;
        uint64_t d0 = (((x & vp) + vp) ^ vp) | x | vn;
        uint64_t hp = vn | ~(d0 | vp);
        uint64_t hn = d0 & vp;
        hp = (hp << 1) | 1;
        hn = hn << 1;
        vp = hn | ~(d0 | hp);
        vn = hp & d0;
        vp_rows[i] = vp;
        vn_rows[i] = vn;
    }
    recover(ops, s1, s2, src_pos, dest_pos, [&](size_t col, size_t row) -> int {
        uint64_t bit = uint64_t{1} << (col - 1);
        return (vp_rows[row - 1] & bit) ? 1 : (vn_rows[row - 1] & bit) ? -1 : 0;
    });
}

// Longer s1: the matrix inside the band of cells that an alignment of cost
// at most `max` can pass (|col - row| and the same for what is left, both at
// most `max`). Cells outside count as unreachable, so a cell's value is
// exact wherever a minimal alignment passes and never too small elsewhere.
void align_banded(Editops& ops, u32sv s1, u32sv s2, size_t max, size_t src_pos, size_t dest_pos) {
    using Cell = int32_t;
    constexpr Cell kFar = INT32_MAX / 4;
    const long len1 = static_cast<long>(s1.size()), len2 = static_cast<long>(s2.size());
    const long k = static_cast<long>(max), delta = len1 - len2;
    std::vector<long> lo(len2 + 1), hi(len2 + 1);
    std::vector<size_t> at(len2 + 2, 0);
    for (long r = 0; r <= len2; ++r) {
        lo[r] = std::max({0L, r - k, r + delta - k});
        hi[r] = std::min({len1, r + k, r + delta + k});
        at[r + 1] = at[r] + static_cast<size_t>(std::max(0L, hi[r] - lo[r] + 1));
    }
    std::vector<Cell> d(at[len2 + 1]);
    auto get = [&](long c, long r) -> Cell {
        return c < lo[r] || c > hi[r] ? kFar : d[at[r] + static_cast<size_t>(c - lo[r])];
    };
    for (long r = 0; r <= len2; ++r) {
        for (long c = lo[r]; c <= hi[r]; ++c) {
            Cell v;
            if (r == 0) {
                v = static_cast<Cell>(c);
            } else if (c == 0) {
                v = static_cast<Cell>(r);
            } else {
                v = std::min({get(c - 1, r) + 1, get(c, r - 1) + 1,
                              get(c - 1, r - 1) + (s1[c - 1] != s2[r - 1] ? 1 : 0)});
                v = std::min(v, kFar);
            }
            d[at[r] + static_cast<size_t>(c - lo[r])] = v;
        }
    }
    recover(ops, s1, s2, src_pos, dest_pos, [&](size_t col, size_t row) -> long {
        return static_cast<long>(get(static_cast<long>(col), static_cast<long>(row))) -
               get(static_cast<long>(col) - 1, static_cast<long>(row));
    });
}

void align_direct(Editops& ops, u32sv s1, u32sv s2, size_t max, size_t src_pos, size_t dest_pos) {
    if (s1.empty() || s2.empty())
        recover(ops, s1, s2, src_pos, dest_pos, [](size_t, size_t) { return 0; });
    else if (s1.size() <= 64)
        align_short(ops, s1, s2, src_pos, dest_pos);
    else
        align_banded(ops, s1, s2, max, src_pos, dest_pos);
}

// D[i][len t] for every i of the pattern's text: the last row of the
// Levenshtein matrix, one column block of 64 at a time (Hyyrö 2003, blocks
// chained through the horizontal differences).
std::vector<size_t> last_row(const BitPattern& pm, u32sv t) {
    const size_t words = pm.words();
    std::vector<uint64_t> vp(words, ~uint64_t{0}), vn(words, 0);
    const uint64_t last = uint64_t{1} << ((pm.size() - 1) % 64);
    for (char32_t ch : t) {
        const uint64_t* m = pm.masks(ch);
        uint64_t hp_carry = 1, hn_carry = 0;
        for (size_t w = 0; w < words; ++w) {
            uint64_t x = (m ? m[w] : 0) | hn_carry;
            uint64_t d0 = (((x & vp[w]) + vp[w]) ^ vp[w]) | x | vn[w];
            uint64_t hp = vn[w] | ~(d0 | vp[w]);
            uint64_t hn = d0 & vp[w];
            uint64_t hp_in = hp_carry, hn_in = hn_carry;
            if (w + 1 < words) {
                hp_carry = hp >> 63;
                hn_carry = hn >> 63;
            } else {
                hp_carry = (hp & last) != 0;
                hn_carry = (hn & last) != 0;
            }
            hp = (hp << 1) | hp_in;
            hn = (hn << 1) | hn_in;
            vp[w] = hn | ~(d0 | hp);
            vn[w] = hp & d0;
        }
    }
    std::vector<size_t> row(pm.size() + 1);
    row[0] = t.size();
    for (size_t i = 0; i < pm.size(); ++i) {
        uint64_t bit = uint64_t{1} << (i % 64);
        row[i + 1] = row[i] + ((vp[i / 64] & bit) ? 1 : 0) - ((vn[i / 64] & bit) ? 1 : 0);
    }
    return row;
}

struct Split {
    size_t left_score, right_score, s1_mid, s2_mid;
};

// Hirschberg's split: the middle row of s2 and the first column of s1 where
// the distances of the two halves add up to the minimum.
Split split_point(u32sv s1, u32sv s2) {
    Split sp{};
    sp.s2_mid = s2.size() / 2;
    std::u32string r1(s1.rbegin(), s1.rend());
    std::u32string r2(s2.rbegin(), s2.rend());
    std::vector<size_t> right = last_row(BitPattern(r1), u32sv(r2).substr(0, s2.size() - sp.s2_mid));
    std::vector<size_t> left = last_row(BitPattern(s1), s2.substr(0, sp.s2_mid));
    size_t best = SIZE_MAX;
    for (size_t i = 0; i <= s1.size(); ++i) {
        size_t sum = left[i] + right[s1.size() - i];
        if (sum < best) {
            best = sum;
            sp = {left[i], right[s1.size() - i], i, sp.s2_mid};
        }
    }
    return sp;
}

void align(Editops& ops, u32sv s1, u32sv s2, size_t src_pos, size_t dest_pos, size_t max) {
    size_t prefix = 0;
    while (prefix < s1.size() && prefix < s2.size() && s1[prefix] == s2[prefix]) ++prefix;
    s1.remove_prefix(prefix);
    s2.remove_prefix(prefix);
    size_t suffix = 0;
    while (suffix < s1.size() && suffix < s2.size() &&
           s1[s1.size() - 1 - suffix] == s2[s2.size() - 1 - suffix])
        ++suffix;
    s1.remove_suffix(suffix);
    s2.remove_suffix(suffix);
    src_pos += prefix;
    dest_pos += prefix;

    max = std::min(max, std::max(s1.size(), s2.size()));
    size_t full_band = std::min(s1.size(), 2 * max + 1);
    size_t matrix_size = 2 * full_band * s2.size() / 8;
    if (matrix_size < 1024 * 1024 || s1.size() < 65 || s2.size() < 10) {
        align_direct(ops, s1, s2, max, src_pos, dest_pos);
        return;
    }
    Split sp = split_point(s1, s2);
    align(ops, s1.substr(0, sp.s1_mid), s2.substr(0, sp.s2_mid), src_pos, dest_pos, sp.left_score);
    align(ops, s1.substr(sp.s1_mid), s2.substr(sp.s2_mid), src_pos + sp.s1_mid, dest_pos + sp.s2_mid,
          sp.right_score);
}

}  // namespace

std::vector<MatchingBlock> matching_blocks(u32sv a, u32sv b) {
    Editops ops;
    align(ops, a, b, 0, 0, std::max(a.size(), b.size()));
    // The equal stretches between runs of edit operations.
    std::vector<MatchingBlock> blocks;
    size_t src = 0, dest = 0;
    for (size_t i = 0; i < ops.size();) {
        if (src < ops[i].src || dest < ops[i].dest) {
            size_t n = std::min(ops[i].src - src, ops[i].dest - dest);
            if (n > 0) blocks.push_back({src, dest, n});
            src = ops[i].src;
            dest = ops[i].dest;
        }
        Edit kind = ops[i].kind;
        do {
            if (kind != Edit::Insert) ++src;
            if (kind != Edit::Delete) ++dest;
            ++i;
        } while (i < ops.size() && ops[i].kind == kind && ops[i].src == src && ops[i].dest == dest);
    }
    size_t n = std::min(a.size() - src, b.size() - dest);
    if (n > 0) blocks.push_back({src, dest, n});
    blocks.push_back({a.size(), b.size(), 0});
    return blocks;
}

}  // namespace orv::analysis
