#pragma once
// The one translation point from the interpreter's regular-expression syntax
// to PCRE2. Patterns are written as the interpreter reads them; here they get
// the service's own classes: "\s" the interpreter's white space (with
// U+001C..U+001F and U+0085), "\d" Unicode Nd, "\w" [\p{L}\p{N}_], "{,N}" as
// "{0,N}", "." everything but LF, "$" at the end or before a final LF.
// Subjects and results are UTF-8; offsets are byte offsets into the subject.
// Compile once (a static Regex) and reuse: matching is thread-safe.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::core {

enum RegexFlag : uint32_t {
    kIgnoreCase = 1u << 0,  // re.I: full Unicode case folding
    kMultiline = 1u << 1,   // re.M
    kDotAll = 1u << 2,      // re.S
};

// The interpreter pattern rewritten for PCRE2 (exposed for tests).
std::string translate_pattern(std::string_view python_pattern);

class Regex {
public:
    struct Match {
        size_t start = 0, end = 0;
        // Group 1..n spans; nullopt for a group that did not take part.
        std::vector<std::optional<std::pair<size_t, size_t>>> groups;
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
    // Every non-overlapping match from left to right (re.finditer).
    std::vector<Match> finditer(std::string_view subject) const;
    // re.sub: replaces every match (count 0) or the first `count`; the
    // replacement understands "\1".."\99", "\g<n>" and "\\".
    std::string sub(std::string_view replacement, std::string_view subject, size_t count = 0) const;
    // re.split without groups in the pattern.
    std::vector<std::string> split(std::string_view subject) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv::core
