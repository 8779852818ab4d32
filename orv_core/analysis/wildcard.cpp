/*
 * Matches file names against shell-style wildcards and lists the directory entries that match. A
 * pattern is compiled once into tokens: literal, any-one, star and bracket class, with each run of
 * stars folded into one. match_tokens then walks the name greedily and remembers only the last
 * star, so it can back off one character at a time. glob_dir compiles the pattern, reads the
 * directory with readdir and keeps the matching names, leaving out hidden ones unless the pattern
 * starts with ".".
 */
#include "orv_core/analysis/wildcard.hpp"

#include <dirent.h>

#include <memory>

#include "orv_core/core/text/text.hpp"

namespace orv::analysis {

namespace {

// A bracket class, parsed as the interpreter's fnmatch.translate does.
struct CharClass {
    bool negated = false;
    bool never = false;   // an empty class: matches nothing
    bool always = false;  // a negated empty class: matches any character
    std::u32string singles;
    std::vector<std::pair<char32_t, char32_t>> ranges;

    // never and always return before negation is applied, because each already covers the negated
    // or plain empty case.
    bool matches(char32_t c) const {
        if (never) return false;
        if (always) return true;
        bool in = singles.find(c) != std::u32string::npos;
        for (auto [lo, hi] : ranges) in = in || (lo <= c && c <= hi);
        // Negation flips the membership test. With "[!a-c]", for example, d is in no range, so
        // false != true gives a match.
        return in != negated;
    }
};

// Parses the class that opens at pat[i] == '['; on success sets `end` to the
// index after its "]". Returns false for an unclosed "[" (then a literal).
bool parse_class(std::u32string_view pat, size_t i, CharClass& cls, size_t& end) {
    size_t n = pat.size();
    size_t start = i + 1, j = start;
    // A "!" and then a "]" right after the opening are skipped before the closing bracket is
    // searched for, so in "[]a]" and "[!]a]" the first "]" is a member.
    if (j < n && pat[j] == U'!') ++j;
    if (j < n && pat[j] == U']') ++j;
    while (j < n && pat[j] != U']') ++j;
    if (j >= n) return false;
    end = j + 1;

    // Chunks separated by the hyphens that make ranges.
    std::vector<std::u32string> chunks;
    // The hyphen search starts one past the first member, or two past when it is "!", so a leading
    // "-" is a literal rather than a range.
    size_t k = pat[start] == U'!' ? start + 2 : start + 1;
    size_t from = start;
    bool has_hyphen = pat.substr(start, j - start).find(U'-') != std::u32string_view::npos;
    if (has_hyphen) {
        while (true) {
            size_t h = k < j ? pat.substr(0, j).find(U'-', k) : std::u32string_view::npos;
            if (h == std::u32string_view::npos) break;
            chunks.emplace_back(pat.substr(from, h - from));
            from = h + 1;
            // k skips the character after the hyphen, which is a range end and cannot open another
            // range. In "[a-c-e]" the second hyphen is a literal, giving the range a-c plus "-"
            // and "e".
            k = h + 3;
        }
        // An empty last chunk means the class ended in "-", which joins the previous chunk as a
        // literal: "[a-]" matches a and "-".
        std::u32string last(pat.substr(from, j - from));
        if (!last.empty())
            chunks.push_back(last);
        else
            chunks.back().push_back(U'-');
        // Reversed ranges are dropped together with their end points.
        for (size_t m = chunks.size() - 1; m > 0; --m) {
            // Chunks are merged from the end backwards. In "[z-ax]", "z" and "ax" merge into "x",
            // so only x matches.
            if (!chunks[m - 1].empty() && !chunks[m].empty() &&
                chunks[m - 1].back() > chunks[m].front()) {
                chunks[m - 1] = chunks[m - 1].substr(0, chunks[m - 1].size() - 1) + chunks[m].substr(1);
                chunks.erase(chunks.begin() + static_cast<long>(m));
            }
        }
    } else {
        chunks.emplace_back(pat.substr(start, j - start));
    }

    std::u32string stuff;
    for (size_t m = 0; m < chunks.size(); ++m) {
        if (m) stuff.push_back(U'-');
        stuff += chunks[m];
    }
    // Nothing left, as with "[z-a]", gives a class that matches nothing. Only "!" left, as with
    // "[!z-a]", gives a class that matches any character.
    if (stuff.empty()) {
        cls.never = true;
        return true;
    }
    if (stuff == U"!") {
        cls.always = true;
        return true;
    }
    size_t first = 0;
    // A leading "!" negates the class and is skipped as a member below.
    if (chunks[0][0] == U'!') {
        cls.negated = true;
        first = 1;
    }
    for (size_t m = 0; m < chunks.size(); ++m) {
        const std::u32string& c = chunks[m];
        size_t s = (m == 0) ? first : 0;
        for (size_t x = s; x < c.size(); ++x) cls.singles.push_back(c[x]);
        if (m + 1 < chunks.size()) {
            // The range joins this chunk's last character to the next one's first;
            // a negation mark alone is no range end.
            if (c.size() > s) cls.ranges.emplace_back(c.back(), chunks[m + 1].front());
            else cls.singles.push_back(U'-');
        }
    }
    return true;
}

// Only Class tokens carry cls; the shared_ptr lets tokens be copied without copying the class.
struct Token {
    enum Kind { Literal, Any, Star, Class } kind;
    char32_t c = 0;
    std::shared_ptr<CharClass> cls;
};

std::vector<Token> compile(std::u32string_view pat) {
    std::vector<Token> out;
    for (size_t i = 0; i < pat.size();) {
        char32_t c = pat[i];
        if (c == U'*') {
            // Consecutive stars collapse into one token, so "**" behaves like "*" and backtracking
            // never retries several stars at one position.
            if (out.empty() || out.back().kind != Token::Star) out.push_back(Token{Token::Star, 0, nullptr});
            ++i;
        } else if (c == U'?') {
            out.push_back(Token{Token::Any, 0, nullptr});
            ++i;
        } else if (c == U'[') {
            auto cls = std::make_shared<CharClass>();
            size_t end = 0;
            if (parse_class(pat, i, *cls, end)) {
                out.push_back({Token::Class, 0, cls});
                i = end;
            } else {
                // An unclosed "[" becomes a literal and scanning resumes at the next character, so
                // "[ab" matches only the text "[ab".
                out.push_back(Token{Token::Literal, U'[', nullptr});
                ++i;
            }
        } else {
            out.push_back(Token{Token::Literal, c, nullptr});
            ++i;
        }
    }
    return out;
}

bool token_matches(const Token& t, char32_t c) {
    switch (t.kind) {
        case Token::Literal: return t.c == c;
        case Token::Any: return true;
        case Token::Class: return t.cls->matches(c);
        // Star tokens are handled in match_tokens and never match a single character here.
        default: return false;
    }
}

// Linear-time wildcard matching with one-star backtracking.
bool match_tokens(const std::vector<Token>& toks, std::u32string_view s) {
    // star is the index of the most recent star token and star_s is the name position it was last
    // tried from; npos means no star has been seen.
    size_t ti = 0, si = 0, star = std::string::npos, star_s = 0;
    while (si < s.size()) {
        if (ti < toks.size() && toks[ti].kind == Token::Star) {
            star = ti++;
            star_s = si;
        } else if (ti < toks.size() && token_matches(toks[ti], s[si])) {
            ++ti;
            ++si;
        } else if (star != std::string::npos) {
            // After a mismatch, the last star takes one more character and the tokens after it are
            // retried. "*.py" on "a.b.py" first matches the dot at index 1, fails at "b", and then
            // succeeds with the dot at index 3.
            ti = star + 1;
            si = ++star_s;
        } else {
            return false;
        }
    }
    while (ti < toks.size() && toks[ti].kind == Token::Star) ++ti;
    return ti == toks.size();
}

}  // namespace

bool wildcard_match(std::u32string_view pattern, std::u32string_view name) {
    return match_tokens(compile(pattern), name);
}

std::vector<DirMatch> glob_dir(const std::string& dir, std::string_view pattern) {
    std::vector<DirMatch> out;
    std::u32string pat = core::to_u32(pattern);
    std::vector<Token> toks = compile(pat);
    // Hidden entries are listed only when the pattern's first character is a literal "."; patterns
    // such as "*" or "?x" leave them out.
    bool pattern_hidden = !pat.empty() && pat[0] == U'.';
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.empty() ? "." : dir.c_str()), closedir);
    if (!d) return out;
    // Entries keep readdir's order; nothing is sorted.
    while (dirent* e = readdir(d.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (name[0] == '.' && !pattern_hidden) continue;
        if (!match_tokens(toks, core::to_u32(name))) continue;
        std::string path = dir;
        // With an empty dir the path is the bare name; otherwise a single "/" is added unless dir
        // already ends in one.
        if (!path.empty() && path.back() != '/') path.push_back('/');
        path += name;
        out.push_back({name, path});
    }
    return out;
}

}  // namespace orv::analysis
