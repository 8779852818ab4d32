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
#include <string>
#include <string_view>
#include <vector>

#include "orv_core/analysis/edit_distance.hpp"

namespace orv::analysis {

std::u32string full_process(std::u32string_view text, bool force_ascii);

// A processed text with what WRatio's token forms and bounds need of it,
// prepared once; the sorted forms themselves are built when a comparison
// gets that far.
class FuzzyText {
public:
    // As extractOne processes each of its choices.
    static FuzzyText choice(std::u32string_view text);
    // The same for a text held as UTF-8 (lone surrogates in their three-byte
    // form). An ASCII text is read in place, processed on the fly: `utf8`
    // must outlive the result, and the processed text is built only when a
    // comparison needs it.
    static FuzzyText choice_utf8(std::string_view utf8);
    static FuzzyText choice_utf8(std::string&&) = delete;  // it would read a text already freed

    size_t size() const { return size_; }
    const std::u32string& text() const;
    // The processed text as the span of the UTF-8 it is read from in place,
    // each byte standing for what processing makes of it (a word character
    // in lower case, any other a space); empty when the text is held
    // processed.
    std::string_view in_place() const { return in_place_; }

    // The tokens (split on white space) in sorted order, all of them or each
    // distinct one once.
    std::vector<std::u32string_view> sorted_tokens(bool distinct) const;
    // All tokens in sorted order joined by single spaces, built into
    // `scratch`; and its length.
    std::u32string_view sorted(std::u32string& scratch) const;
    size_t sorted_size() const { return sorted_size_; }
    // The length of the distinct tokens joined by single spaces, and a
    // 64-bit summary of which tokens occur (one bit per token hash), enough
    // to tell that one text has a token the other lacks.
    size_t distinct_size() const { return distinct_size_; }
    uint64_t token_bits() const { return token_bits_; }

protected:
    explicit FuzzyText(std::u32string processed);

private:
    FuzzyText() = default;
    // Sets the token sizes and bits from the `n` characters at(0..n-1).
    template <class At>
    void summarize(size_t n, At at);

    std::string_view in_place_;
    mutable std::u32string text_;
    mutable bool has_text_ = true;
    size_t size_ = 0, sorted_size_ = 0, distinct_size_ = 0;
    uint64_t token_bits_ = 0;
};

// The query: processed as extractOne processes its query, with its sorted
// forms and the bit patterns of its texts ready, as it meets every choice.
// It keeps views into itself, so it stays where it is made.
class FuzzyQuery : public FuzzyText {
public:
    explicit FuzzyQuery(std::u32string_view text);
    FuzzyQuery(const FuzzyQuery&) = delete;
    FuzzyQuery& operator=(const FuzzyQuery&) = delete;

    const std::u32string& sorted_text() const { return sorted_; }
    const std::vector<std::u32string_view>& distinct_sorted() const { return distinct_; }
    const BitPattern& text_bits() const { return text_bits_; }
    const BitPattern& sorted_bits() const { return sorted_bits_; }
    // text_bits() for texts read in place, through the processing of their
    // bytes.
    const BitPattern& in_place_bits() const { return in_place_bits_; }

private:
    std::u32string sorted_;
    std::vector<std::u32string_view> distinct_;
    BitPattern text_bits_, sorted_bits_, in_place_bits_;
};

// The score extractOne gives `choice` for `query`: 0..100.
int weighted_ratio(const FuzzyQuery& query, const FuzzyText& choice);

// weighted_ratio(query, choice) >= threshold, working out only what can
// decide it.
bool reaches(const FuzzyQuery& query, const FuzzyText& choice, int threshold);

// extractOne(query, choices)'s best score >= threshold; stops at the first
// choice that reaches it.
bool any_reaches(const FuzzyQuery& query, const std::vector<FuzzyText>& choices, int threshold);

}  // namespace orv::analysis
