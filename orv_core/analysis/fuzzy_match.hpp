#pragma once
// The similarity that decides whether a model hit is a known false positive:
// the score that fuzzywuzzy 0.18.0's process.extractOne(query, choices)
// gives a choice with its defaults (processor full_process, scorer WRatio,
// python-Levenshtein 0.26.1 underneath), reproduced exactly, since a score
// that moves across the threshold changes a verdict.
//
// Texts are code points (the interpreter's str; lone surrogates included).
// - full_process(s, force_ascii): with force_ascii the characters U+0080 to
//   U+00FF are removed; every character that is not a word character of the
//   interpreter's re (str.isalnum() or "_") becomes a space; then str.lower()
//   and str.strip().
// - extractOne processes its query with full_process and then once more with
//   force_ascii, and each choice once with force_ascii. The score of a pair
//   is WRatio of the two processed texts p1 (query) and p2 (choice):
//   0 when either is empty; otherwise, with
//     ratio(x, y)  100 for equal texts, 0 when either is empty, else
//                  round(100 * Levenshtein.ratio(x, y)) (edit_distance.hpp),
//     partial_ratio(x, y)  the shorter text (x on equal lengths) against the
//                  window of the longer that each Levenshtein matching block
//                  lines up with it; the best window's ratio, 100 as soon as
//                  one is above 0.995,
//     sorted(x)    its tokens (split on white space) sorted, joined by " ",
//     token_set    over the distinct tokens: the sorted intersection s, and
//                  s followed by each side's sorted remainder; the best of
//                  the three pairings,
//   and r = the longer length / the shorter:
//     r < 1.5   max(ratio, 0.95 * ratio(sorted), 0.95 * token_set)
//     r >= 1.5  max(ratio, k * partial_ratio, 0.95 * k * partial_ratio(sorted),
//                   0.95 * k * partial token_set), k = 0.6 if r > 8 else 0.9,
//   in double arithmetic in the library's order, rounded half to even (the
//   interpreter's round()).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orv_core/analysis/edit_distance.hpp"

namespace orv::analysis {

std::u32string full_process(std::u32string_view text, bool force_ascii);

// A processed text with the token forms WRatio compares, prepared once.
class FuzzyText {
public:
    // As extractOne processes its query; a query also keeps the bit patterns
    // of its texts, as it is compared with every choice.
    static FuzzyText query(std::u32string_view text);
    // As extractOne processes each choice.
    static FuzzyText choice(std::u32string_view text);

    const std::u32string& text() const { return text_; }

    // A token of text() (split on white space): where it is, its first two
    // characters packed so that most comparisons stop there, and whether it
    // repeats the token before it in sorted order.
    struct Token {
        uint32_t offset, size;
        uint64_t head;
        bool repeat;
    };
    // The tokens in sorted order, repeats included.
    const std::vector<Token>& tokens() const { return tokens_; }
    std::u32string_view view(const Token& t) const { return std::u32string_view(text_).substr(t.offset, t.size); }
    // The tokens in sorted order joined by single spaces, and its length.
    std::u32string sorted() const;
    size_t sorted_size() const { return sorted_size_; }

    // The bit patterns of text() and sorted(): a query's; null for a choice.
    const BitPattern* text_bits() const { return text_bits_ ? &*text_bits_ : nullptr; }
    const BitPattern* sorted_bits() const { return sorted_bits_ ? &*sorted_bits_ : nullptr; }

private:
    FuzzyText(std::u32string processed, bool keep_patterns);

    std::u32string text_;
    std::vector<Token> tokens_;
    size_t sorted_size_ = 0;
    std::optional<BitPattern> text_bits_, sorted_bits_;
};

// The score extractOne gives `choice` for `query`: 0..100.
int weighted_ratio(const FuzzyText& query, const FuzzyText& choice);

// weighted_ratio(query, choice) >= threshold, working out only what can
// decide it.
bool reaches(const FuzzyText& query, const FuzzyText& choice, int threshold);

// extractOne(query, choices)'s best score >= threshold; stops at the first
// choice that reaches it.
bool any_reaches(const FuzzyText& query, const std::vector<FuzzyText>& choices, int threshold);

}  // namespace orv::analysis
