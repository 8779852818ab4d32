#pragma once
// Finds every spelling of the known secrets in a text in one pass: an
// Aho-Corasick automaton over the spellings (a full transition table over
// classes of bytes), run in the same loop over the text as it is and over
// its decoded reading, where percent escapes and JSON escapes stand for what
// they encode, so that a secret is found
// however an encoder escaped its characters. The credentials of a Basic
// authorization header are decoded and searched as well.
//
// A matcher is built once for a set of spellings and only read afterwards:
// any number of threads may search with it at once.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orv_core/core/text/text.hpp"

namespace orv::core {

class SpellingMatcher {
public:
    explicit SpellingMatcher(const std::vector<std::string>& spellings);
    ~SpellingMatcher();
    SpellingMatcher(const SpellingMatcher&) = delete;
    SpellingMatcher& operator=(const SpellingMatcher&) = delete;

    // The spans of every spelling found, in order, merged where they overlap
    // or touch. The cost is linear in the text.
    std::vector<Span> find(std::string_view text) const;

    // The most bytes a spelling takes in a text: every byte in its longest
    // escape.
    size_t reach() const;

    // What the matcher holds, in bytes.
    size_t bytes() const;

private:
    class Automaton;
    std::unique_ptr<const Automaton> automaton_;
};

}  // namespace orv::core
