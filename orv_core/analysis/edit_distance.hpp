#pragma once
// The two string measures the false-positive similarity rests on, exactly as
// python-Levenshtein 0.26.1 (on RapidFuzz 3.14.7) computes them for the
// interpreter's str: texts are sequences of code points, lone surrogates
// included.
//
// - indel_ratio(a, b) is Levenshtein.ratio(a, b): 1.0 - d / (len a + len b)
//   in double arithmetic, d being the insert/delete distance
//   (len a + len b - 2 * longest common subsequence); 1.0 when both are empty.
// - matching_blocks(a, b) is Levenshtein.matching_blocks(
//   Levenshtein.opcodes(a, b), a, b): the runs of equal characters along the
//   library's own minimal Levenshtein alignment of a to b, followed by the
//   closing block (len a, len b, 0). Minimal alignments are many; the one
//   chosen is the library's: common prefix and suffix taken as equal, large
//   problems split at the middle row of b at the first column of a where the
//   two halves' distances add up to the minimum, the rest recovered backwards
//   from the end preferring a deletion, then an insertion, then the diagonal.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace orv::analysis {

// Where each code point occurs in one text, as bit masks (one bit per
// position, 64 positions a word): the text's side of the bit-parallel
// algorithms, built once and used against many other texts.
class BitPattern {
public:
    explicit BitPattern(std::u32string_view text);

    size_t size() const { return size_; }
    size_t words() const { return words_; }
    // The masks of `c` (words() of them), or nullptr when `c` does not occur.
    const uint64_t* masks(char32_t c) const;
    // Length of the longest common subsequence of this text and `other`.
    size_t lcs(std::u32string_view other) const;
    // The same for a text of ASCII bytes.
    size_t lcs(std::string_view ascii) const;

    // This pattern as texts see it whose ASCII bytes stand for other
    // characters: its masks for a byte b are this one's for `as[b]`, an
    // ASCII character. Only the ASCII side is kept, for lcs(ascii).
    BitPattern read_through(const std::array<char32_t, 128>& as) const;

private:
    BitPattern() = default;
    template <class MasksAt>
    size_t lcs(size_t other_size, MasksAt masks_at) const;

    size_t size_ = 0;
    size_t words_ = 0;
    std::vector<uint64_t> ascii_;   // 128 * words_
    std::vector<char32_t> others_;  // sorted code points of 128 and above
    std::vector<uint64_t> other_masks_;
};

double indel_ratio(std::u32string_view a, std::u32string_view b);
// The same, with `a` prepared.
double indel_ratio(const BitPattern& a, std::u32string_view b);
// The same, from the lengths of two texts and of their longest common
// subsequence.
double indel_ratio(size_t a_size, size_t b_size, size_t lcs);

struct MatchingBlock {
    size_t a, b, size;
    bool operator==(const MatchingBlock& o) const { return a == o.a && b == o.b && size == o.size; }
};

std::vector<MatchingBlock> matching_blocks(std::u32string_view a, std::u32string_view b);

}  // namespace orv::analysis
