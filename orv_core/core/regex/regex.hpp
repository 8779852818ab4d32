#pragma once
// The one translation point from the interpreter's regular-expression syntax
// to PCRE2 (8-bit, UTF, Unicode properties, LF the only newline). Patterns are
// written as the interpreter reads them; here they get the service's classes:
//   "\s"  the interpreter's white space (TAB..CR, U+001C..U+001F, space, U+0085,
//         U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
//         U+3000), "\S" its complement, inside classes too;
//   "\d"  \p{Nd};  "\w" [\p{L}\p{N}_];  "\b"/"\B" built from that "\w";
//   "{,N}" -> "{0,N}";  "\Z" -> "\z";  "\v" is VT (not PCRE2's class);
//   "."   everything but LF; "$" the end or before a final LF; "^" with
//         kMultiline also after a final LF, as the interpreter does.
// Ignore-case: PCRE2's Unicode case folding, plus the interpreter's one extra
// equivalence: "i", "I", U+0130 and U+0131 match each other.
// Subjects and results are UTF-8; offsets are byte offsets into the subject.
// Lone surrogates, as pystr() carries them (three bytes ED A0..BF xx), behave
// as the interpreter's do: "." and negated classes match them, nothing else.
// Any other ill-formed byte is matched by nothing.
// Compile once (a static Regex) and reuse: matching is thread-safe. A match
// that exceeds PCRE2's match limit (which grows with the subject) throws
// RegexLimitError instead of running on: a backstop against exponential
// backtracking. It does not catch every quadratic search, so patterns that
// see hostile input are written to be linear (possessive runs where the
// matches stay the same) or use kLinearTime.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::core {

// A subject the matcher could not decide within its limits (the match,
// depth, heap or JIT-stack limit, or no memory left for the DFA workspace).
// The caller chooses what an undecided subject means.
struct RegexLimitError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum RegexFlag : uint32_t {
    kIgnoreCase = 1u << 0,  // re.I: full Unicode case folding
    kMultiline = 1u << 1,   // re.M
    kDotAll = 1u << 2,      // re.S
    kVerbose = 1u << 3,     // re.X
    // The yes/no tests (search, match, fullmatch) run on PCRE2's DFA matcher,
    // with "X+" of a single character compiled as "XX*" so that its states
    // carry no counts: time linear in the subject whatever the pattern's
    // nesting. Use it for patterns with ambiguous repetitions that see
    // hostile input; the calls that return spans still use the backtracking
    // matcher. The DFA workspace grows as a subject needs it.
    kLinearTime = 1u << 4,
};

// The interpreter pattern rewritten for PCRE2 (exposed for tests). Throws
// std::invalid_argument for syntax the interpreter rejects or this
// translation does not support (the ASCII and locale flags, surrogate
// escapes).
std::string translate_pattern(std::string_view python_pattern, uint32_t flags = 0);

class Regex {
public:
    struct Match {
        size_t start = 0, end = 0;
        // Group 1..n spans; nullopt for a group that did not take part.
        std::vector<std::optional<std::pair<size_t, size_t>>> groups;

        std::string_view text(std::string_view subject) const {
            return subject.substr(start, end - start);
        }
        // Text of group n (0 = whole match); empty when it did not take part.
        std::string_view group(std::string_view subject, size_t n) const;
        // Views into the subject: one that dies with the call is refused.
        std::string_view text(std::string&&) const = delete;
        std::string_view group(std::string&&, size_t) const = delete;
    };

    // Throws std::invalid_argument when the pattern does not compile.
    explicit Regex(std::string_view python_pattern, uint32_t flags = 0);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // re.search / re.match (anchored at the start) / re.fullmatch.
    bool search(std::string_view subject) const;
    bool match(std::string_view subject) const;
    bool fullmatch(std::string_view subject) const;
    std::optional<Match> search_at(std::string_view subject, size_t offset = 0) const;
    std::optional<Match> match_at_start(std::string_view subject) const;
    // Every non-overlapping match from left to right (re.finditer), empty
    // matches included as the interpreter reports them.
    std::vector<Match> finditer(std::string_view subject) const;
    // re.findall without groups: the matched texts.
    std::vector<std::string> findall(std::string_view subject) const;
    // re.sub: replaces every match (count 0) or the first `count`; the
    // replacement is the interpreter's template: "\1".."\99", "\g<n>",
    // "\g<name>", "\\", "\n" and the other letter escapes.
    std::string sub(std::string_view replacement, std::string_view subject, size_t count = 0) const;
    // re.split: the pieces between matches, then (as the interpreter does)
    // the groups' texts after each piece; a group that did not take part
    // gives the empty text.
    std::vector<std::string> split(std::string_view subject) const;

    size_t group_count() const;
    const std::string& pattern() const;     // as written
    const std::string& translated() const;  // as PCRE2 sees it

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv::core
