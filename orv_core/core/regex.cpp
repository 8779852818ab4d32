/*
 * Turns regular expressions written for the interpreter's re into PCRE2 syntax and runs them with
 * PCRE2, giving re's search, match, fullmatch, finditer, findall, sub and split over UTF-8 text.
 * Translator walks the pattern one code point at a time and rewrites escapes, classes, braces and
 * inline flags so PCRE2 reads them as the interpreter would. Regex compiles that text once, with
 * JIT where it is available; under kLinearTime it also compiles a DFA form in which "X+" becomes
 * "XX*", and the yes/no tests use that form. Every call first passes the subject through
 * without_surrogates, then matches with per-thread PCRE2 resources under a limit that grows with
 * the subject. Pattern and template errors throw std::invalid_argument, exceeded limits throw
 * RegexLimitError, and any other PCRE2 failure throws std::runtime_error.
 */
#include "orv_core/core/regex.hpp"

#include <pcre2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "orv_core/core/text.hpp"

namespace orv::core {

namespace {

// ---------------------------------------------------------------------------
// Translation

// The interpreter's white space and word characters as class items.
constexpr std::string_view kSpaceItems =
    "\\x{9}-\\x{d}\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}"
    "\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}";
// The bare items go inside a larger class, such as "[^...]" or the union a bracket class builds;
// kWordClass is the bracketed form that "\w" and the "\b" and "\B" lookarounds use on their own.
constexpr std::string_view kWordItems = "\\p{L}\\p{N}_";
constexpr std::string_view kWordClass = "[\\p{L}\\p{N}_]";

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_oct_digit(char32_t c) { return c >= '0' && c <= '7'; }
// Returns -1 for anything that is not a hex digit, which fixed_hex reports as an incomplete
// escape.
int hex_value(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}
bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Under ignore-case the interpreter adds a few equivalences of its own to
// Unicode's simple case folding, which is all PCRE2 uses: "i", "I", U+0130 and
// U+0131 match each other, and so do the two forms of three Greek letters and
// of the "st" ligature.
constexpr char32_t kExtraFolds[][4] = {
    {'i', 'I', 0x130, 0x131}, {0x390, 0x1FD3, 0, 0}, {0x3B0, 0x1FE3, 0, 0}, {0xFB05, 0xFB06, 0, 0}};

// Returns the row of kExtraFolds that holds c, or nullptr. The `m &&` test skips the zero padding
// in the short rows, so c == 0 never matches one of those slots.
const char32_t* extra_fold_set(char32_t c) {
    for (const auto& set : kExtraFolds)
        for (char32_t m : set)
            if (m && m == c) return set;
    return nullptr;
}

// Writes any code point in PCRE2's "\x{...}" form, so no character can take a special meaning in
// the output. For example, U+00E9 becomes "\x{e9}". The longest form, "\x{10ffff}", fits in the 16
// bytes.
std::string hex_escape(char32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(c));
    return buf;
}

// Every translation and template error ends here or throws the same type, with text modelled on
// the interpreter's own messages.
[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument(what); }

// A single-use, one-pass converter. cur_ and saved_ follow group nesting, so a scoped flag ends at
// its group's ")". atom_start_ and atom_single_ exist only for the DFA rewrite of "+".
class Translator {
public:
    // `for_dfa`: write "X+" of a single-character X as "XX*". PCRE2's DFA
    // matcher keeps a count in every state of a "+" repetition, so a run that
    // several repetitions may share multiplies its states; "XX*" keeps one
    // state per position in the pattern, which is what makes it linear.
    Translator(std::string_view pattern, uint32_t flags, bool for_dfa = false)
        : p_(to_u32(pattern)), for_dfa_(for_dfa) {
        // Only ignore-case and verbose change the text written here. The Regex constructor passes
        // multiline and dot-all to PCRE2 as compile options.
        if (flags & kIgnoreCase) cur_ |= kIgnoreCase;
        if (flags & kVerbose) cur_ |= kVerbose;
    }

    // Each step consumes at least one code point or throws, so the loop ends. Nothing resets i_ or
    // out_, so one object translates one pattern.
    std::string run() {
        while (i_ < p_.size()) step();
        return out_;
    }

private:
    std::u32string p_;
    size_t i_ = 0;
    // Inline groups can also set the multiline and dot-all bits here, but only the ignore-case and
    // verbose bits are ever read.
    uint32_t cur_ = 0;  // flags in force at this point (ignore-case, verbose)
    // One entry per open group: the flags to restore at its ")". A ")" with nothing saved leaves
    // cur_ as it is, is still written out, and PCRE2 rejects the unbalanced text.
    std::vector<uint32_t> saved_;
    std::string out_;
    bool for_dfa_ = false;
    size_t atom_start_ = 0;    // where the last atom's text begins in out_
    bool atom_single_ = false;  // the last atom matches one character
    // Set by escape_outside so that step can tell a one-character escape such as "\d" from an
    // assertion or a group reference.
    bool escape_single_ = false;

    bool icase() const { return cur_ & kIgnoreCase; }
    bool verbose() const { return cur_ & kVerbose; }
    bool at_end() const { return i_ >= p_.size(); }
    // Past the end it returns 0xFFFFFFFF, a value no comparison in the translator accepts, so
    // look-ahead near the end needs no separate bounds check.
    char32_t peek(size_t ahead = 0) const {
        return i_ + ahead < p_.size() ? p_[i_ + ahead] : char32_t(0xFFFFFFFF);
    }

    // Under ignore-case, a member of an extra fold set becomes a class of its whole set; for
    // example, "i" becomes "[\x{69}\x{49}\x{130}\x{131}]". ASCII letters and digits go out as they
    // are, and PCRE2_CASELESS handles their case. Anything else is hex-escaped, so punctuation
    // never becomes PCRE2 syntax.
    void emit_literal(char32_t c) {
        if (is_surrogate(c)) bad("surrogate code points are not supported in patterns");
        if (const char32_t* set = icase() ? extra_fold_set(c) : nullptr) {
            out_ += '[';
            for (int k = 0; k < 4 && set[k]; ++k) out_ += hex_escape(set[k]);
            out_ += ']';
        } else if (c < 0x80 && (is_ascii_letter(c) || is_ascii_digit(c))) {
            out_ += static_cast<char>(c);
        } else {
            out_ += hex_escape(c);
        }
    }

    // With for_dfa_ on, "a+" is rewritten as "aa*" and "\d+" as "\p{Nd}\p{Nd}*" by copying the
    // last atom's translated text. A "+" that follows a group, or a "++", is left as it is.
    void step() {
        char32_t c = p_[i_];
        const size_t before = out_.size();
        // Clearing atom_single_ keeps a second quantifier from duplicating the "XX*" that was just
        // written.
        if (c == '+' && for_dfa_ && atom_single_ && peek(1) != '+') {
            out_ += out_.substr(atom_start_);
            out_ += '*';
            ++i_;
            atom_single_ = false;
            return;
        }
        step_token(c);
        // Nothing was written when the token was verbose white space, a comment, "(?#...)" or a
        // bare "(?x)". The earlier atom then stays the one a following "+" repeats.
        if (out_.size() == before) return;  // verbose white space, comments
        atom_start_ = before;
        // The token is classified by its first code point. A "{" counts as a single character only
        // when brace() wrote a literal "\{", because a repetition is not an atom.
        switch (c) {
            case '\\': atom_single_ = escape_single_; break;
            case '{': atom_single_ = out_.compare(before, std::string::npos, "\\{") == 0; break;  // a literal "{"
            case '(': case ')': case '^': case '$': case '|': case '*': case '+': case '?':
                atom_single_ = false;
                break;
            default: atom_single_ = true;  // a literal, "." or a class
        }
    }

    // In verbose mode, ASCII white space and "#" comments are dropped here. A comment stops at the
    // "\n", which the next step then skips as white space. Class contents never pass through this
    // path, so white space inside "[...]" is kept.
    void step_token(char32_t c) {
        if (verbose()) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                ++i_;
                return;
            }
            if (c == '#') {
                while (!at_end() && p_[i_] != '\n') ++i_;
                return;
            }
        }
        switch (c) {
            case '\\': escape_outside(); return;
            case '[': char_class(); return;
            case '(': group_open(); return;
            case ')':
                if (!saved_.empty()) {
                    cur_ = saved_.back();
                    saved_.pop_back();
                }
                out_ += ')';
                ++i_;
                return;
            case '{': brace(); return;
            case '.': case '^': case '$': case '|': case '*': case '+': case '?':
                out_ += static_cast<char>(c);
                ++i_;
                return;
            default:
                emit_literal(c);
                ++i_;
        }
    }

    // "{m,n}" as the interpreter reads it: a valid repetition is written out
    // in full ("{,n}" -> "{0,n}"), anything else is a literal "{".
    void brace() {
        // Examples: "{}" becomes "\{"; "{,3}" becomes "{0,3}"; "{2,}" and "{3}" are copied
        // unchanged. For "{a}", only "\{" is written here, and "a}" follows as literals on later
        // steps.
        size_t j = i_ + 1;
        if (j < p_.size() && p_[j] == '}') {
            out_ += "\\{";
            ++i_;
            return;
        }
        std::string lo, hi;
        while (j < p_.size() && is_ascii_digit(p_[j])) lo += static_cast<char>(p_[j++]);
        bool comma = false;
        if (j < p_.size() && p_[j] == ',') {
            comma = true;
            ++j;
            while (j < p_.size() && is_ascii_digit(p_[j])) hi += static_cast<char>(p_[j++]);
        }
        if (j >= p_.size() || p_[j] != '}') {
            out_ += "\\{";
            ++i_;
            return;
        }
        out_ += '{';
        // The lower bound is written out explicitly, so PCRE2 reads the result as a repetition
        // whether or not it accepts a missing lower bound.
        out_ += lo.empty() ? "0" : lo;
        if (comma) {
            out_ += ',';
            out_ += hi;
        }
        out_ += '}';
        i_ = j + 1;
    }

    // Reads exactly n hex digits after position i_ (which is at the letter).
    char32_t fixed_hex(size_t n, char letter) {
        char32_t v = 0;
        for (size_t k = 1; k <= n; ++k) {
            int h = i_ + k < p_.size() ? hex_value(p_[i_ + k]) : -1;
            if (h < 0) bad(std::string("incomplete escape \\") + letter);
            v = v * 16 + static_cast<char32_t>(h);
        }
        i_ += n + 1;
        return v;
    }

    // Looks up "\N{NAME}" with ICU: first by the Unicode name, then by the alias table. For
    // example, "\N{LATIN SMALL LETTER E WITH ACUTE}" gives U+00E9. A name with a non-ASCII
    // character is rejected before any lookup.
    char32_t named_char() {
        // at 'N'
        if (peek(1) != '{') bad("missing {");
        size_t j = i_ + 2;
        std::string name;
        while (j < p_.size() && p_[j] != '}') {
            if (p_[j] >= 0x80) bad("bad character name");
            name += static_cast<char>(p_[j++]);
        }
        if (j >= p_.size() || name.empty()) bad("missing character name");
        UErrorCode err = U_ZERO_ERROR;
        UChar32 c = u_charFromName(U_UNICODE_CHAR_NAME, name.c_str(), &err);
        // err is reset because ICU calls do nothing when they are handed a code that is already a
        // failure.
        if (U_FAILURE(err)) {
            err = U_ZERO_ERROR;
            c = u_charFromName(U_CHAR_NAME_ALIAS, name.c_str(), &err);
        }
        if (U_FAILURE(err)) bad("undefined character name '" + name + "'");
        i_ = j + 1;
        return static_cast<char32_t>(c);
    }

    // Escapes that stand for one code point, shared by both contexts.
    // Returns true and sets `out` when p_[i_] (the letter after "\") is one.
    bool char_escape(char32_t& out) {
        char32_t c = p_[i_];
        switch (c) {
            case 'a': out = 0x07; ++i_; return true;
            case 'f': out = 0x0C; ++i_; return true;
            case 'n': out = 0x0A; ++i_; return true;
            case 'r': out = 0x0D; ++i_; return true;
            case 't': out = 0x09; ++i_; return true;
            case 'v': out = 0x0B; ++i_; return true;
            case 'x': out = fixed_hex(2, 'x'); return true;
            case 'u': out = fixed_hex(4, 'u'); return true;
            case 'U':
                out = fixed_hex(8, 'U');
                if (out > 0x10FFFF) bad("bad escape \\U");
                return true;
            case 'N': out = named_char(); return true;
            default: return false;
        }
    }

    // escape_single_ starts false, so assertions such as "\b" and "\A" are never treated as a
    // repeatable character by the DFA rewrite.
    void escape_outside() {
        escape_single_ = false;
        ++i_;  // at the escaped character
        if (at_end()) bad("bad escape (end of pattern)");
        char32_t c = p_[i_];
        switch (c) {
            // "\d" is written as Unicode decimal digits (\p{Nd}), as the interpreter treats "\d"
            // in a str pattern, not as ASCII 0-9.
            case 'd': out_ += "\\p{Nd}"; escape_single_ = true; ++i_; return;
            case 'D': out_ += "\\P{Nd}"; escape_single_ = true; ++i_; return;
            // "\s" is spelled out from kSpaceItems, so it holds exactly the interpreter's
            // white-space set, including \x1c-\x1f.
            case 's': out_ += "["; out_ += kSpaceItems; out_ += "]"; escape_single_ = true; ++i_; return;
            case 'S': out_ += "[^"; out_ += kSpaceItems; out_ += "]"; escape_single_ = true; ++i_; return;
            case 'w': out_ += kWordClass; escape_single_ = true; ++i_; return;
            case 'W': out_ += "[^"; out_ += kWordItems; out_ += "]"; escape_single_ = true; ++i_; return;
            // A word boundary built from lookarounds on kWordClass: a word character behind and
            // none ahead, or the reverse.
            case 'b': {
                std::string w(kWordClass);
                out_ += "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
                ++i_;
                return;
            }
            case 'B': {
                // The interpreter's \B never matches in an empty text.
                std::string w(kWordClass);
                // The final (?!\A\z) fails only on an empty subject, where both sides see no word
                // character and the second branch would otherwise match.
                out_ += "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + ")(?!\\A\\z))";
                ++i_;
                return;
            }
            case 'A': out_ += "\\A"; ++i_; return;
            // The interpreter's "\Z" is the very end of the text, which is PCRE2's "\z". PCRE2's
            // own "\Z" would also match before a final newline.
            case 'Z': out_ += "\\z"; ++i_; return;
            default: break;
        }
        escape_single_ = true;  // from here on: one character, or a group reference
        char32_t lit;
        if (char_escape(lit)) {
            emit_literal(lit);
            return;
        }
        // "\0" takes up to two more octal digits: "\0" alone is U+0000 and "\012" is U+000A.
        if (c == '0') {
            char32_t v = 0;
            ++i_;
            for (int k = 0; k < 2 && !at_end() && is_oct_digit(p_[i_]); ++k) v = v * 8 + (p_[i_++] - '0');
            emit_literal(v);
            return;
        }
        // Examples: "\123" is the character 0o123 ('S'); "\12" refers to group 12 and "\8" to
        // group 8; "\400" throws because the value is over 0o377. The braces in "\g{n}" keep a
        // following literal digit out of the group number.
        if (is_ascii_digit(c)) {
            // Three octal digits are a character, otherwise one or two digits
            // name a group.
            if (is_oct_digit(c) && i_ + 2 < p_.size() && is_oct_digit(p_[i_ + 1]) &&
                is_oct_digit(p_[i_ + 2])) {
                char32_t v = (c - '0') * 64 + (p_[i_ + 1] - '0') * 8 + (p_[i_ + 2] - '0');
                if (v > 0377) bad("octal escape value outside of range 0-0o377");
                i_ += 3;
                emit_literal(v);
                return;
            }
            std::string num(1, static_cast<char>(c));
            ++i_;
            if (!at_end() && is_ascii_digit(p_[i_])) num += static_cast<char>(p_[i_++]);
            out_ += "\\g{" + num + "}";
            escape_single_ = false;
            return;
        }
        // An unknown ASCII-letter escape is an error, as it is in the interpreter. Any other
        // escaped character, whether punctuation or non-ASCII, stands for itself.
        if (c < 0x80 && is_ascii_letter(c)) bad(std::string("bad escape \\") + static_cast<char>(c));
        emit_literal(c);
        ++i_;
    }

    // One element of a class: a code point (returns true) or a set escape
    // (appends to the lists and returns false).
    struct ClassItems {
        std::string pos;  // PCRE2 class items of the union's positive part
        std::vector<std::pair<char32_t, char32_t>> ranges;
        bool not_digit = false, space = false, not_space = false, not_word = false;
        // Whether white-space character c belongs to the positive part
        // (no white-space character is a digit, letter, number or "_", and
        // none has case variants).
        bool pos_has_space(char32_t c) const {
            if (space || not_digit) return true;
            for (auto [lo, hi] : ranges)
                if (lo <= c && c <= hi) return true;
            return false;
        }
    };

    // Inside a class, "\b" is backspace, and digits are always octal with up to three digits ("\7"
    // is 7, "\101" is 'A'), never group references. "\8" and "\9" fall through to the bad-escape
    // error.
    bool class_element(char32_t& cp, ClassItems& items) {
        char32_t c = p_[i_];
        if (c != '\\') {
            cp = c;
            ++i_;
            return true;
        }
        ++i_;
        if (at_end()) bad("bad escape (end of pattern)");
        c = p_[i_];
        switch (c) {
            case 'd': items.pos += "\\p{Nd}"; ++i_; return false;
            case 'D': items.pos += "\\P{Nd}"; items.not_digit = true; ++i_; return false;
            case 's': items.pos += kSpaceItems; items.space = true; ++i_; return false;
            case 'w': items.pos += kWordItems; ++i_; return false;
            case 'S': items.not_space = true; ++i_; return false;
            case 'W': items.not_word = true; ++i_; return false;
            case 'b': cp = 0x08; ++i_; return true;
            default: break;
        }
        if (char_escape(cp)) return true;
        if (is_oct_digit(c)) {
            char32_t v = 0;
            for (int k = 0; k < 3 && !at_end() && is_oct_digit(p_[i_]); ++k) v = v * 8 + (p_[i_++] - '0');
            if (v > 0377) bad("octal escape value outside of range 0-0o377");
            cp = v;
            return true;
        }
        if (c < 0x80 && (is_ascii_letter(c) || is_ascii_digit(c)))
            bad(std::string("bad escape \\") + static_cast<char>(c));
        cp = c;
        ++i_;
        return true;
    }

    // A "]" right after "[" or "[^" is taken as a literal. A "-" before the closing "]" is also a
    // literal. Every literal item is hex-escaped, so "a-z" becomes "\x{61}-\x{7a}".
    void char_class() {
        ++i_;
        bool negate = false;
        if (peek() == '^') {
            negate = true;
            ++i_;
        }
        ClassItems items;
        std::vector<const char32_t*> extra;  // equivalence sets the class touches
        bool first = true;
        for (;;) {
            if (at_end()) bad("unterminated character set");
            if (p_[i_] == ']' && !first) {
                ++i_;
                break;
            }
            first = false;
            char32_t lo;
            if (!class_element(lo, items)) {
                // For example, "[\d-z]" is rejected as a range, while "[\d-]" keeps its "-" as a
                // literal on the next pass.
                if (peek() == '-' && peek(1) != ']' && i_ + 1 < p_.size()) bad("bad character range");
                continue;
            }
            char32_t hi = lo;
            if (peek() == '-' && i_ + 1 < p_.size() && p_[i_ + 1] != ']') {
                ++i_;
                ClassItems dummy;
                if (!class_element(hi, dummy)) bad("bad character range");
                if (hi < lo) bad("bad character range");
            }
            // A range that spans the whole surrogate block is rejected too, because it would
            // include surrogate code points in the translation.
            if (is_surrogate(lo) || is_surrogate(hi) || (lo < 0xD800 && hi > 0xDFFF))
                bad("surrogate code points are not supported in patterns");
            items.pos += hex_escape(lo);
            if (hi != lo) {
                items.pos += '-';
                items.pos += hex_escape(hi);
            }
            items.ranges.emplace_back(lo, hi);
            // A fold set is recorded when any of its members falls inside the range. With
            // ignore-case, "[h-j]" contains "i", so it also gains "I", U+0130 and U+0131.
            // Duplicate items in the class are harmless.
            for (const auto& set : kExtraFolds)
                for (char32_t m : set)
                    if (m && lo <= m && m <= hi &&
                        std::find(extra.begin(), extra.end(), set) == extra.end())
                        extra.push_back(set);
        }
        // ignore-case is read at the class's closing "]", with the flags in force at that point in
        // the pattern.
        if (icase())
            for (const char32_t* set : extra)
                for (int k = 0; k < 4 && set[k]; ++k) items.pos += hex_escape(set[k]);

        const std::string& pos = items.pos;
        // Without "\S" or "\W", the class is a plain union and goes out as it is, negated when it
        // began with "[^".
        if (!items.not_space && !items.not_word) {
            out_ += negate ? "[^" : "[";
            out_ += pos;
            out_ += ']';
            return;
        }
        // PCRE2 classes are unions only. With "\S" or "\W" inside, write the
        // class through what is left out of it: the union with "\S" is
        // everything but the white space the positive part lacks.
        constexpr std::string_view kAny = "\\x{0}-\\x{10ffff}";
        // Any character missing from "\S" is white space, and all white space is in "\W", so the
        // union of the two is every code point.
        if (items.not_space && items.not_word) {  // no character is both
            out_ += negate ? "[^" : "[";
            out_ += kAny;
            out_ += ']';
            return;
        }
        // The scan stops at U+3000, the highest code point in kSpaceItems. For example, "[\S\n]"
        // becomes "[^...]" listing every white-space character except "\n", and "[^\S\n]" flips
        // that to "[...]" of the same list.
        if (items.not_space) {
            std::string missing;  // white space not in the positive part
            for (char32_t c = 0; c <= 0x3000; ++c)
                if (is_space(c) && !items.pos_has_space(c)) missing += hex_escape(c);
            // Nothing is missing when the positive part already covers all white space, as in
            // "[\S\s]" or "[\S\D]". The class then matches everything, or nothing when it is
            // negated.
            if (missing.empty()) {
                out_ += negate ? "[^" : "[";
                out_ += kAny;
            } else {
                out_ += negate ? "[" : "[^";
                out_ += missing;
            }
            out_ += ']';
            return;
        }
        // "\W" with a positive part: a group (rare; never in the service's
        // own patterns).
        if (!negate) {
            out_ += "(?:";
            if (!pos.empty()) out_ += "[" + pos + "]|";
            out_ += "[^";
            out_ += kWordItems;
            out_ += "])";
        } else {
            out_ += "(?:";
            if (!pos.empty()) out_ += "(?![" + pos + "])";
            out_ += kWordClass;
            out_ += ')';
        }
    }

    // Consumes up to and including `end` and returns the text before it as UTF-8 without checking
    // it. Group names and conditions are left for PCRE2 to validate when it compiles.
    std::string read_until(char32_t end, const char* what) {
        std::string s;
        while (!at_end() && p_[i_] != end) {
            append_utf8(s, p_[i_]);
            ++i_;
        }
        if (at_end()) bad(std::string("missing ") + what);
        ++i_;  // past `end`
        return s;
    }

    // Every construct that ends at a ")" read by step_token pushes here, so that ")" restores the
    // flags. "(?#...)", "(?P=name)" and a bare "(?i)" consume their own ")" and push nothing.
    void push(uint32_t flags_inside) {
        saved_.push_back(cur_);
        cur_ = flags_inside;
    }

    void group_open() {
        if (peek(1) != '?') {
            out_ += '(';
            push(cur_);
            ++i_;
            return;
        }
        i_ += 2;  // past "(?"
        if (at_end()) bad("unexpected end of pattern");
        char32_t c = p_[i_];
        switch (c) {
            case ':':
                out_ += "(?:";
                push(cur_);
                ++i_;
                return;
            // Lookaheads and atomic groups have the same syntax in PCRE2 and are copied as they
            // are.
            case '=': case '!': case '>':
                out_ += "(?";
                out_ += static_cast<char>(c);
                push(cur_);
                ++i_;
                return;
            case '<':
                if (peek(1) == '=' || peek(1) == '!') {
                    out_ += "(?<";
                    out_ += static_cast<char>(peek(1));
                    push(cur_);
                    i_ += 2;
                    return;
                }
                bad("unknown extension ?<");
            case '#':
                ++i_;
                read_until(')', "), unterminated comment");
                return;
            // PCRE2 accepts the "(?P<name>" and "(?P=name)" forms directly, so the name is copied
            // without change.
            case 'P':
                if (peek(1) == '<') {
                    i_ += 2;
                    std::string name = read_until('>', ">, unterminated name");
                    out_ += "(?P<" + name + ">";
                    push(cur_);
                    return;
                }
                if (peek(1) == '=') {
                    i_ += 2;
                    std::string name = read_until(')', "), unterminated name");
                    out_ += "(?P=" + name + ")";
                    return;
                }
                bad("unknown extension ?P");
            // A conditional such as "(?(1)" or "(?(name)" is copied as it stands, and its ")" is
            // matched like a group's.
            case '(': {
                ++i_;
                std::string cond = read_until(')', "), unterminated name");
                out_ += "(?(" + cond + ")";
                push(cur_);
                return;
            }
            default:
                break;
        }
        // Flags: "(?imsx)" for the whole pattern, "(?i-m:...)" for a group.
        uint32_t on = 0, off = 0;
        std::string on_s, off_s;
        bool minus = false;
        for (;;) {
            if (at_end()) bad("missing -, : or )");
            c = p_[i_];
            if (c == '-' && !minus) {
                minus = true;
                ++i_;
                continue;
            }
            if (c == ':' || c == ')') break;
            uint32_t bit = 0;
            char pc = 0;
            switch (c) {
                case 'i': bit = kIgnoreCase; pc = 'i'; break;
                case 'm': bit = kMultiline; pc = 'm'; break;
                case 's': bit = kDotAll; pc = 's'; break;
                case 'x': bit = kVerbose; break;
                case 'u': break;
                case 'a': case 'L': bad("the ASCII and locale flags are not supported");
                default: bad("unknown flag");
            }
            (minus ? off : on) |= bit;
            if (pc) (minus ? off_s : on_s) += pc;
            ++i_;
        }
        std::string flag_text = on_s;
        if (!off_s.empty()) flag_text += "-" + off_s;
        // The bare form changes the flags for the rest of the enclosing group and is also written
        // for PCRE2. A bare "(?x)" writes nothing.
        if (c == ')') {
            ++i_;
            cur_ = (cur_ | on) & ~off;
            if (!flag_text.empty()) out_ += "(?" + flag_text + ")";
            return;
        }
        ++i_;  // ':'
        // Always written, even when no flag letter applies: "(?x:" becomes "(?:".
        out_ += "(?" + flag_text + ":";
        push((cur_ | on) & ~off);
    }
};

// ---------------------------------------------------------------------------
// Matching

// The backstop against runaway backtracking: a linear pattern spends a few
// steps per subject character, so the limit grows with the subject; a pattern
// that backtracks quadratically or worse on hostile input runs into it.
constexpr uint64_t kMatchLimitBase = 10'000'000;
// For example, a 1 MiB subject gets 10,000,000 + 200 × 1,048,576 = 219,715,200 steps. The cap at
// UINT32_MAX is reached at about 21.4 million bytes.
constexpr uint64_t kMatchLimitPerByte = 200;
uint32_t match_limit_for(size_t subject_size) {
    uint64_t limit = kMatchLimitBase + kMatchLimitPerByte * subject_size;
    return limit > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(limit);
}

// Lone surrogates travel as ED A0..BF xx, which PCRE2 rejects as UTF-8. They
// are read as U+E000..U+E7FF (same length, so offsets hold): private-use
// characters, like surrogates, are no letter, digit or space and have no
// case, so every class treats them as the interpreter treats a surrogate.
std::string_view without_surrogates(std::string_view s, std::string& buf) {
    // A copy is made only at the first surrogate found, so a subject without any is returned as
    // the caller's own view. The returned view may point into buf, so buf must outlive it.
    size_t at = 0;
    bool copied = false;
    for (;;) {
        const void* hit = std::memchr(s.data() + at, 0xED, s.size() - at);
        if (!hit) break;
        size_t k = static_cast<const char*>(hit) - s.data();
        at = k + 1;
        // An 0xED among the last two bytes cannot start a complete three-byte sequence, so the
        // scan stops there.
        if (k + 2 >= s.size()) break;
        auto b1 = static_cast<unsigned char>(s[k + 1]);
        auto b2 = static_cast<unsigned char>(s[k + 2]);
        // ED followed by 80..9F encodes an ordinary U+D000..U+D7FF and is left alone.
        if (b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) continue;
        if (!copied) {
            buf.assign(s);
            copied = true;
        }
        // Worked example: ED A0 80 gives cp 0xD800, sub 0xE000 and the bytes EE 80 80. ED BF BF
        // gives 0xDFFF, then 0xE7FF, then EE 9F BF.
        char32_t cp = 0xD000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
        char32_t sub = 0xE000u + (cp - 0xD800u);
        buf[k] = static_cast<char>(0xEE);
        buf[k + 1] = static_cast<char>(0x80 | ((sub >> 6) & 0x3F));
        buf[k + 2] = static_cast<char>(0x80 | (sub & 0x3F));
        at = k + 3;
    }
    return copied ? std::string_view(buf) : s;
}

// Per-thread matching resources (a forked worker inherits its thread's set).
struct ThreadResources {
    pcre2_match_context_8* ctx = nullptr;
    pcre2_jit_stack_8* jit_stack = nullptr;
    pcre2_match_data_8* md = nullptr;
    // Capacity of md in ovector pairs. It only grows, and collect relies on it to read the most
    // recent match on this thread.
    uint32_t md_pairs = 0;
    std::vector<int> dfa_ws;

    // The JIT stack starts at 32 KiB and may grow to 16 MiB. If it cannot be created, the context
    // keeps PCRE2's default JIT stack. The DFA workspace starts at 4096 ints and dfa_test enlarges
    // it when needed.
    ThreadResources() {
        ctx = pcre2_match_context_create_8(nullptr);
        jit_stack = pcre2_jit_stack_create_8(32 * 1024, 16 * 1024 * 1024, nullptr);
        if (jit_stack) pcre2_jit_stack_assign_8(ctx, nullptr, jit_stack);
        dfa_ws.resize(4096);
    }
    ~ThreadResources() {
        if (md) pcre2_match_data_free_8(md);
        if (jit_stack) pcre2_jit_stack_free_8(jit_stack);
        if (ctx) pcre2_match_context_free_8(ctx);
    }
    // Reallocates only when more pairs are needed, with at least 16, so most patterns share one
    // block. A larger request frees the block that earlier calls returned.
    pcre2_match_data_8* data(uint32_t pairs) {
        if (pairs > md_pairs) {
            if (md) pcre2_match_data_free_8(md);
            md_pairs = pairs < 16 ? 16 : pairs;
            md = pcre2_match_data_create_8(md_pairs, nullptr);
            if (!md) throw std::bad_alloc();
        }
        return md;
    }
};

// Each thread creates its own set on first use, so concurrent matches never share match data or
// workspace.
ThreadResources& resources() {
    thread_local ThreadResources r;
    return r;
}

std::string pcre2_message(int code) {
    PCRE2_UCHAR8 buf[256];
    pcre2_get_error_message_8(code, buf, sizeof buf);
    return reinterpret_cast<char*>(buf);
}

// Exceeded match, depth, heap and JIT-stack limits become RegexLimitError, so callers can tell a
// costly input from other failures, which become runtime_error.
[[noreturn]] void match_failure(int rc) {
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
        rc == PCRE2_ERROR_JIT_STACKLIMIT)
        throw RegexLimitError("regular expression: match limit exceeded (" + std::to_string(rc) + ")");
    throw std::runtime_error("regular expression: " + pcre2_message(rc));
}

// The parsed replacement template of re.sub.
struct TemplatePart {
    // Text copied as it is when group is negative.
    std::string literal;
    int group = -1;  // >= 0: the text of that group
};

}  // namespace

// The form without the DFA rewrite, which is also what translated() reports.
std::string translate_pattern(std::string_view python_pattern, uint32_t flags) {
    return Translator(python_pattern, flags).run();
}

namespace {
std::string translate_for_dfa(std::string_view python_pattern, uint32_t flags) {
    return Translator(python_pattern, flags, true).run();
}
}  // namespace

// Group 0 is the whole match. A group number past the end, or a group that did not take part,
// gives an empty view, the same as an empty match. The offsets fit the original subject because
// without_surrogates keeps byte lengths.
std::string_view Regex::Match::group(std::string_view subject, size_t n) const {
    if (n == 0) return text(subject);
    if (n > groups.size() || !groups[n - 1]) return {};
    auto [s, e] = *groups[n - 1];
    return subject.substr(s, e - s);
}

struct Regex::Impl {
    std::string pattern, translated;
    pcre2_code_8* code = nullptr;
    pcre2_code_8* dfa = nullptr;  // kLinearTime only
    uint32_t captures = 0;

    ~Impl() {
        if (code) pcre2_code_free_8(code);
        if (dfa) pcre2_code_free_8(dfa);
    }

    // Only "\n" ends a line, so "$", multiline "^" and "." treat line ends as the interpreter
    // does. The error offset counts in the translated text, which the message includes.
    static pcre2_code_8* compile(const std::string& translated, uint32_t options) {
        int err = 0;
        PCRE2_SIZE off = 0;
        pcre2_compile_context_8* cc = pcre2_compile_context_create_8(nullptr);
        pcre2_set_newline_8(cc, PCRE2_NEWLINE_LF);
        pcre2_code_8* c = pcre2_compile_8(reinterpret_cast<PCRE2_SPTR8>(translated.data()),
                                          translated.size(), options, &err, &off, cc);
        pcre2_compile_context_free_8(cc);
        if (!c)
            throw std::invalid_argument("bad regular expression: " + pcre2_message(err) + " at " +
                                        std::to_string(off) + " in " + translated);
        return c;
    }

    // One pcre2_match on a subject that went through without_surrogates;
    // returns the number of pairs set or 0 for no match.
    int exec(std::string_view s, size_t offset, uint32_t options) const {
        ThreadResources& r = resources();
        pcre2_match_data_8* md = r.data(captures + 1);
        // The limit is set on every call because this thread's context is shared by every Regex.
        pcre2_set_match_limit_8(r.ctx, match_limit_for(s.size()));
        int rc = pcre2_match_8(code, reinterpret_cast<PCRE2_SPTR8>(s.data()), s.size(), offset, options,
                               md, r.ctx);
        if (rc == PCRE2_ERROR_NOMATCH) return 0;
        if (rc < 0) match_failure(rc);
        return rc == 0 ? static_cast<int>(r.md_pairs) : rc;
    }

    // Reads the ovector that exec just filled on this thread, so nothing else may match in
    // between. Example: "(a)|(b)" on "b" gives pairs = 3; group 1 is unset and stays empty, and
    // group 2 is (0, 1).
    Match collect(int pairs) const {
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer_8(resources().md);
        Match m;
        m.start = ov[0];
        m.end = ov[1];
        m.groups.resize(captures);
        for (uint32_t g = 1; g <= captures; ++g) {
            if (static_cast<int>(g) < pairs && ov[2 * g] != PCRE2_UNSET)
                m.groups[g - 1] = std::make_pair(size_t(ov[2 * g]), size_t(ov[2 * g + 1]));
        }
        return m;
    }

    // PCRE2_DFA_SHORTEST stops at the first match, which is enough for yes or no. When the
    // workspace is too small it is multiplied by four (4096, 16384, ...) and the call is retried,
    // and it stays at that size for this thread.
    bool dfa_test(std::string_view s, uint32_t options) const {
        ThreadResources& r = resources();
        pcre2_match_data_8* md = r.data(1);
        pcre2_set_match_limit_8(r.ctx, match_limit_for(s.size()));
        for (;;) {
            int rc = pcre2_dfa_match_8(dfa, reinterpret_cast<PCRE2_SPTR8>(s.data()), s.size(), 0,
                                       options | PCRE2_DFA_SHORTEST, md, r.ctx, r.dfa_ws.data(),
                                       r.dfa_ws.size());
            if (rc >= 0) return true;
            if (rc == PCRE2_ERROR_NOMATCH) return false;
            if (rc == PCRE2_ERROR_DFA_WSSIZE) {
                try {
                    r.dfa_ws.resize(r.dfa_ws.size() * 4);
                } catch (const std::exception&) {  // bad_alloc, length_error
                    throw RegexLimitError("regular expression: no memory for the DFA workspace");
                }
                continue;
            }
            if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) {
                // Ill-formed bytes other than surrogates: the backtracking
                // matcher reads them as matching nothing; do the same.
                return bool(exec(s, 0, options));
            }
            match_failure(rc);
        }
    }
};

// PCRE2_UCP makes "\p" classes and case folding Unicode-aware. PCRE2_ALT_CIRCUMFLEX lets multiline
// "^" also match after a final newline, as the interpreter's "^" does.
Regex::Regex(std::string_view python_pattern, uint32_t flags) : impl_(std::make_unique<Impl>()) {
    impl_->pattern = std::string(python_pattern);
    impl_->translated = translate_pattern(python_pattern, flags);
    uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_ALT_CIRCUMFLEX;
    if (flags & kIgnoreCase) options |= PCRE2_CASELESS;
    if (flags & kMultiline) options |= PCRE2_MULTILINE;
    if (flags & kDotAll) options |= PCRE2_DOTALL;
    impl_->code = Impl::compile(impl_->translated, options | PCRE2_MATCH_INVALID_UTF);
    pcre2_jit_compile_8(impl_->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter
    // captures sizes the match data and Match::groups, and bounds the group numbers that templates
    // may use.
    pcre2_pattern_info_8(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->captures);
    // The DFA form is compiled without PCRE2_MATCH_INVALID_UTF, so ill-formed subjects reach the
    // error branch in dfa_test.
    if (flags & kLinearTime) impl_->dfa = Impl::compile(translate_for_dfa(python_pattern, flags), options);
}

Regex::~Regex() = default;

size_t Regex::group_count() const { return impl_->captures; }
const std::string& Regex::pattern() const { return impl_->pattern; }
const std::string& Regex::translated() const { return impl_->translated; }

namespace {
// The subject as PCRE2 may read it (see without_surrogates), made once per call.
struct Prepared {
    // The buffer and the view live together so that the view stays valid while the call uses it.
    std::string buf;
    std::string_view s;
    explicit Prepared(std::string_view subject) : s(without_surrogates(subject, buf)) {}
};
}  // namespace

// When a DFA form exists, search, match and fullmatch use it. They differ only in their anchoring
// options.
bool Regex::search(std::string_view subject) const {
    Prepared p(subject);
    if (impl_->dfa) return impl_->dfa_test(p.s, 0);
    return impl_->exec(p.s, 0, 0) > 0;
}

bool Regex::match(std::string_view subject) const {
    Prepared p(subject);
    if (impl_->dfa) return impl_->dfa_test(p.s, PCRE2_ANCHORED);
    return impl_->exec(p.s, 0, PCRE2_ANCHORED) > 0;
}

bool Regex::fullmatch(std::string_view subject) const {
    Prepared p(subject);
    if (impl_->dfa) return impl_->dfa_test(p.s, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
    return impl_->exec(p.s, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED) > 0;
}

// An offset past the end gives no match instead of PCRE2's bad-offset error. Lookbehinds can still
// see the text before the offset.
std::optional<Regex::Match> Regex::search_at(std::string_view subject, size_t offset) const {
    if (offset > subject.size()) return std::nullopt;
    Prepared p(subject);
    int pairs = impl_->exec(p.s, offset, 0);
    if (!pairs) return std::nullopt;
    return impl_->collect(pairs);
}

// Always uses the backtracking code, even under kLinearTime, because the DFA reports no groups.
std::optional<Regex::Match> Regex::match_at_start(std::string_view subject) const {
    Prepared p(subject);
    int pairs = impl_->exec(p.s, 0, PCRE2_ANCHORED);
    if (!pairs) return std::nullopt;
    return impl_->collect(pairs);
}

// Worked example: "a*" on "ba" first finds (0,0). The retry at 0 with PCRE2_NOTEMPTY_ATSTART finds
// "a" at (1,2), then comes (2,2), and the retry at 2 fails. The result is "", "a", "".
std::vector<Regex::Match> Regex::finditer(std::string_view subject) const {
    Prepared p(subject);
    std::vector<Match> out;
    size_t pos = 0;
    bool must_advance = false;
    while (pos <= subject.size()) {
        // After an empty match the next one may start at the same place only
        // if it is not empty (the interpreter's rule since 3.7).
        int pairs = impl_->exec(p.s, pos, must_advance ? PCRE2_NOTEMPTY_ATSTART : 0);
        if (!pairs) break;
        out.push_back(impl_->collect(pairs));
        must_advance = out.back().end == out.back().start;
        pos = out.back().end;
    }
    return out;
}

// Each entry is the text of the whole match, even when the pattern has groups.
std::vector<std::string> Regex::findall(std::string_view subject) const {
    std::vector<std::string> out;
    for (const Match& m : finditer(subject)) out.emplace_back(m.text(subject));
    return out;
}

namespace {

// Parsed once per sub call. For example, "\g<1>-\n" gives group 1 followed by the literal "-\n".
// Names are resolved through PCRE2's name table, and "\g<0>" is the whole match.
std::vector<TemplatePart> parse_template(std::string_view repl, const pcre2_code_8* code, uint32_t captures) {
    std::vector<TemplatePart> parts;
    std::string lit;
    auto flush = [&] {
        if (!lit.empty()) parts.push_back({std::move(lit), -1});
        lit.clear();
    };
    // Group numbers run from 0 (the whole match) to captures. Any other number throws before
    // anything is added to parts.
    auto group = [&](long n) {
        if (n < 0 || n > static_cast<long>(captures)) throw std::invalid_argument("invalid group reference " + std::to_string(n));
        flush();
        parts.push_back({"", static_cast<int>(n)});
    };
    for (size_t i = 0; i < repl.size(); ++i) {
        char c = repl[i];
        if (c != '\\') {
            lit += c;
            continue;
        }
        if (i + 1 >= repl.size()) throw std::invalid_argument("bad escape (end of pattern)");
        char d = repl[++i];
        auto is_oct = [](char x) { return x >= '0' && x <= '7'; };
        auto is_dig = [](char x) { return x >= '0' && x <= '9'; };
        switch (d) {
            case 'a': lit += '\a'; continue;
            case 'b': lit += '\b'; continue;
            case 'f': lit += '\f'; continue;
            case 'n': lit += '\n'; continue;
            case 'r': lit += '\r'; continue;
            case 't': lit += '\t'; continue;
            case 'v': lit += '\v'; continue;
            case '\\': lit += '\\'; continue;
            case 'g': {
                if (i + 1 >= repl.size() || repl[i + 1] != '<') throw std::invalid_argument("missing <");
                size_t close = repl.find('>', i + 2);
                if (close == std::string_view::npos) throw std::invalid_argument("missing >, unterminated name");
                std::string name(repl.substr(i + 2, close - i - 2));
                if (name.empty()) throw std::invalid_argument("missing group name");
                long n = -1;
                if (std::all_of(name.begin(), name.end(), [&](char x) { return is_dig(x); })) {
                    n = std::stol(name);
                } else {
                    int r = pcre2_substring_number_from_name_8(code, reinterpret_cast<PCRE2_SPTR8>(name.c_str()));
                    if (r < 0) throw std::invalid_argument("unknown group name '" + name + "'");
                    n = r;
                }
                group(n);
                i = close;
                continue;
            }
            default: break;
        }
        if (d == '0') {
            int v = 0;
            for (int k = 0; k < 2 && i + 1 < repl.size() && is_oct(repl[i + 1]); ++k) v = v * 8 + (repl[++i] - '0');
            // The code point is appended as UTF-8, so "\0" adds a single NUL byte.
            append_utf8(lit, static_cast<char32_t>(v));
            continue;
        }
        if (is_dig(d)) {
            if (i + 1 < repl.size() && is_dig(repl[i + 1])) {
                char d2 = repl[i + 1];
                // Three octal digits form a character ("\101" is 'A'). Otherwise two digits name a
                // group, so "\10" needs at least ten groups.
                if (is_oct(d) && is_oct(d2) && i + 2 < repl.size() && is_oct(repl[i + 2])) {
                    int v = (d - '0') * 64 + (d2 - '0') * 8 + (repl[i + 2] - '0');
                    if (v > 0377) throw std::invalid_argument("octal escape value outside of range 0-0o377");
                    append_utf8(lit, static_cast<char32_t>(v));
                    i += 2;
                    continue;
                }
                group((d - '0') * 10 + (d2 - '0'));
                ++i;
                continue;
            }
            group(d - '0');
            continue;
        }
        if ((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z'))
            throw std::invalid_argument(std::string("bad escape \\") + d);
        // An escaped character that is not a letter keeps its backslash, so "\-" stays "\-" in the
        // output.
        lit += '\\';
        lit += d;
    }
    flush();
    return parts;
}

}  // namespace

// A count of 0 replaces every match. The rule for empty matches is the one finditer uses. The
// output is built from slices of the original subject, so surrogate bytes come back unchanged.
std::string Regex::sub(std::string_view replacement, std::string_view subject, size_t count) const {
    std::vector<TemplatePart> parts = parse_template(replacement, impl_->code, impl_->captures);
    Prepared prepared(subject);
    std::string out;
    size_t last = 0, done = 0, pos = 0;
    bool must_advance = false;
    while (pos <= subject.size() && (count == 0 || done < count)) {
        int pairs = impl_->exec(prepared.s, pos, must_advance ? PCRE2_NOTEMPTY_ATSTART : 0);
        if (!pairs) break;
        Match m = impl_->collect(pairs);
        out.append(subject.substr(last, m.start - last));
        for (const TemplatePart& p : parts) {
            if (p.group < 0)
                out += p.literal;
            else
                out.append(m.group(subject, static_cast<size_t>(p.group)));
        }
        last = m.end;
        must_advance = m.end == m.start;
        pos = m.end;
        ++done;
    }
    out.append(subject.substr(last));
    return out;
}

// Captured groups are placed between the pieces, and a group that did not take part adds an empty
// string. For example, "(,)" on "a,b" gives "a", ",", "b".
std::vector<std::string> Regex::split(std::string_view subject) const {
    std::vector<std::string> out;
    size_t last = 0;
    for (const Match& m : finditer(subject)) {
        out.emplace_back(subject.substr(last, m.start - last));
        for (size_t g = 1; g <= impl_->captures; ++g) out.emplace_back(m.group(subject, g));
        last = m.end;
    }
    out.emplace_back(subject.substr(last));
    return out;
}

}  // namespace orv::core
