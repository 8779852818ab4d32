// The one translation point from the interpreter's regular-expression syntax
// to PCRE2's, as regex.hpp describes it.
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "orv_core/core/regex/parts.hpp"
#include "orv_core/core/regex/regex.hpp"
#include "orv_core/core/text/text.hpp"

namespace orv::core {

namespace {

// The interpreter's white space and word characters as class items.
constexpr std::string_view kSpaceItems =
    "\\x{9}-\\x{d}\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}"
    "\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}";
// Word characters are Unicode letters, numbers and "_". kWordItems goes inside a class being
// built, and kWordClass stands alone, as in \w and in the lookarounds of \b and \B.
constexpr std::string_view kWordItems = "\\p{L}\\p{N}_";
constexpr std::string_view kWordClass = "[\\p{L}\\p{N}_]";

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_oct_digit(char32_t c) { return c >= '0' && c <= '7'; }
// Returns -1 for a character that is not hex, which fixed_hex treats as an incomplete escape.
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

// Returns the row of kExtraFolds that holds c, or null. The zero padding is skipped, so c = 0
// matches no row. For U+0131 it returns the row of "i", "I", U+0130 and U+0131.
const char32_t* extra_fold_set(char32_t c) {
    for (const auto& set : kExtraFolds)
        for (char32_t m : set)
            if (m && m == c) return set;
    return nullptr;
}

// Writes c as a lowercase PCRE2 hex escape, e.g. 0x2028 as "\x{2028}". The buffer holds the
// longest form, "\x{ffffffff}", with its terminator.
std::string hex_escape(char32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(c));
    return buf;
}

[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument(what); }

// Reads the pattern once as code points and appends PCRE2 text to out_, one token per step(). The
// flags in force live in cur_; a copy is pushed on saved_ at each group opening and popped at each
// ")", so inline flags end with their group. Literals are written as ASCII letters and digits or
// as hex escapes, so no punctuation reaches PCRE2 as syntax. An instance serves one run(), since
// i_ and out_ are never reset.
class Translator {
public:
    // `for_dfa`: write "X+" of a single-character X as "XX*". PCRE2's DFA
    // matcher keeps a count in every state of a "+" repetition, so a run that
    // several repetitions may share multiplies its states; "XX*" keeps one
    // state per position in the pattern, which is what makes it linear.
    Translator(std::string_view pattern, uint32_t flags, bool for_dfa = false)
        : p_(to_u32(pattern)), for_dfa_(for_dfa) {
        // Only these two bits are copied from the caller; they are the ones that change the text
        // written here.
        if (flags & kIgnoreCase) cur_ |= kIgnoreCase;
        if (flags & kVerbose) cur_ |= kVerbose;
    }

    std::string run() {
        while (i_ < p_.size()) step();
        return out_;
    }

private:
    // UTF-32, so an index is a code point and one char32_t comparison reads one character.
    std::u32string p_;
    size_t i_ = 0;
    uint32_t cur_ = 0;  // flags in force at this point (ignore-case, verbose)
    // Flags to restore at each ")", one entry per open group that pushed.
    std::vector<uint32_t> saved_;
    std::string out_;
    bool for_dfa_ = false;
    size_t atom_start_ = 0;    // where the last atom's text begins in out_
    bool atom_single_ = false;  // the last atom matches one character
    // Set by escape_outside() to say whether the escape just written matches exactly one
    // character; step() copies it into atom_single_.
    bool escape_single_ = false;

    bool icase() const { return cur_ & kIgnoreCase; }
    bool verbose() const { return cur_ & kVerbose; }
    bool at_end() const { return i_ >= p_.size(); }
    // Past the end it returns 0xFFFFFFFF, which equals no character the callers test for, so
    // lookahead needs no bounds check.
    char32_t peek(size_t ahead = 0) const {
        return i_ + ahead < p_.size() ? p_[i_ + ahead] : char32_t(0xFFFFFFFF);
    }

    // Under ignore-case a member of an extra fold set becomes a class of the whole set, e.g. "i"
    // gives "[\x{69}\x{49}\x{130}\x{131}]". Otherwise ASCII letters and digits go out as they are
    // and everything else goes out as a hex escape, so no punctuation acts as PCRE2 syntax.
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

    // A "+" after a one-character atom, in DFA mode and not the first half of a possessive "++",
    // repeats the atom's text and adds "*". With out_ "ab" and the atom "b" starting at 1, "b+"
    // gives "abb*". Clearing atom_single_ keeps a following quantifier from copying again.
    void step() {
        char32_t c = p_[i_];
        const size_t before = out_.size();
        if (c == '+' && for_dfa_ && atom_single_ && peek(1) != '+') {
            out_ += out_.substr(atom_start_);
            out_ += '*';
            ++i_;
            atom_single_ = false;
            return;
        }
        step_token(c);
        // Steps that write nothing leave the last atom in place, so in verbose mode "a +" still
        // rewrites the "a".
        if (out_.size() == before) return;  // verbose white space, comments
        atom_start_ = before;
        switch (c) {
            // Zero-width escapes and group references leave escape_single_ false.
            case '\\': atom_single_ = escape_single_; break;
            // Either "\{" for a literal brace, which is one character, or a repetition, which is
            // not an atom.
            case '{': atom_single_ = out_.compare(before, std::string::npos, "\\{") == 0; break;  // a literal "{"
            // A closing ")" ends a group, which may match any length, so "(a)+" is left as it is.
            case '(': case ')': case '^': case '$': case '|': case '*': case '+': case '?':
                atom_single_ = false;
                break;
            default: atom_single_ = true;  // a literal, "." or a class
        }
    }

    // In verbose mode unescaped white space is dropped, and "#" skips to the newline, which a
    // later step drops as white space. Neither happens inside classes, since char_class() does not
    // check the flag.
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
            // Restores the flags saved by the matching opening. An unmatched ")" keeps the current
            // flags and is still copied out.
            case ')':
                if (!saved_.empty()) {
                    cur_ = saved_.back();
                    saved_.pop_back();
                }
                out_ += ')';
                ++i_;
                return;
            case '{': brace(); return;
            // These mean the same in PCRE2 and are copied as they are.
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
        // For example "{3}" stays "{3}", "{,5}" becomes "{0,5}", "{2,}" stays "{2,}", "{,}"
        // becomes "{0,}", and "{}" and "{a}" give "\{". On failure only the "{" is consumed, and
        // what followed it is read again as ordinary tokens.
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

    // Reads "\N{NAME}" with an ASCII name and asks ICU for it first as a Unicode name, then as a
    // name alias; e.g. "\N{LATIN SMALL LETTER A}" is 0x61. An empty name, a missing "}" or a name
    // ICU knows in neither form is an error.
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
        // \b is not here, because it is a boundary outside classes and a backspace inside them. \U
        // is checked against 0x10FFFF, the last code point, since eight digits reach past it.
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

    // Set escapes become Unicode classes: \d is the decimal digits \p{Nd}, \s is the interpreter's
    // white space and \w is the word class. \b and \B are built from lookarounds on kWordClass, so
    // their idea of a word matches \w here. \Z becomes \z, the very end of the text, with no
    // allowance for a final newline.
    void escape_outside() {
        escape_single_ = false;
        ++i_;  // at the escaped character
        if (at_end()) bad("bad escape (end of pattern)");
        char32_t c = p_[i_];
        switch (c) {
            case 'd': out_ += "\\p{Nd}"; escape_single_ = true; ++i_; return;
            case 'D': out_ += "\\P{Nd}"; escape_single_ = true; ++i_; return;
            case 's': out_ += "["; out_ += kSpaceItems; out_ += "]"; escape_single_ = true; ++i_; return;
            case 'S': out_ += "[^"; out_ += kSpaceItems; out_ += "]"; escape_single_ = true; ++i_; return;
            case 'w': out_ += kWordClass; escape_single_ = true; ++i_; return;
            case 'W': out_ += "[^"; out_ += kWordItems; out_ += "]"; escape_single_ = true; ++i_; return;
            case 'b': {
                std::string w(kWordClass);
                out_ += "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
                ++i_;
                return;
            }
            case 'B': {
                // The interpreter's \B never matches in an empty text.
                std::string w(kWordClass);
                out_ += "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + ")(?!\\A\\z))";
                ++i_;
                return;
            }
            case 'A': out_ += "\\A"; ++i_; return;
            case 'Z': out_ += "\\z"; ++i_; return;
            default: break;
        }
        escape_single_ = true;  // from here on: one character, or a group reference
        char32_t lit;
        if (char_escape(lit)) {
            emit_literal(lit);
            return;
        }
        // \0 takes at most two more octal digits: "\012" is 10, and "\0" alone is 0.
        if (c == '0') {
            char32_t v = 0;
            ++i_;
            for (int k = 0; k < 2 && !at_end() && is_oct_digit(p_[i_]); ++k) v = v * 8 + (p_[i_++] - '0');
            emit_literal(v);
            return;
        }
        if (is_ascii_digit(c)) {
            // Three octal digits are a character, otherwise one or two digits
            // name a group.
            if (is_oct_digit(c) && i_ + 2 < p_.size() && is_oct_digit(p_[i_ + 1]) &&
                is_oct_digit(p_[i_ + 2])) {
                // "\101" gives 65; "\477" would be 319 and is refused.
                char32_t v = (c - '0') * 64 + (p_[i_ + 1] - '0') * 8 + (p_[i_ + 2] - '0');
                if (v > 0377) bad("octal escape value outside of range 0-0o377");
                i_ += 3;
                emit_literal(v);
                return;
            }
            // One or two digits name a group, so "\12" becomes "\g{12}". The braces close the
            // number, so a digit written next cannot join it. A reference may match any length, so
            // it is not a single atom.
            std::string num(1, static_cast<char>(c));
            ++i_;
            if (!at_end() && is_ascii_digit(p_[i_])) num += static_cast<char>(p_[i_++]);
            out_ += "\\g{" + num + "}";
            escape_single_ = false;
            return;
        }
        // Unknown ASCII letters are errors; other escaped characters, such as "\.", become
        // literals.
        if (c < 0x80 && is_ascii_letter(c)) bad(std::string("bad escape \\") + static_cast<char>(c));
        emit_literal(c);
        ++i_;
    }

    // One element of a class: a code point (returns true) or a set escape
    // (appends to the lists and returns false).
    struct ClassItems {
        // pos collects what a PCRE2 union can express; the flags record the set escapes it cannot
        // (\S, \W) and what pos_has_space needs.
        std::string pos;  // PCRE2 class items of the union's positive part
        std::vector<std::pair<char32_t, char32_t>> ranges;
        bool not_digit = false, space = false, not_space = false, not_word = false;
        // Whether white-space character c belongs to the positive part
        // (no white-space character is a digit, letter, number or "_", and
        // none has case variants).
        bool pos_has_space(char32_t c) const {
            // \s names all white space, and so does \D, since no white-space character is a
            // decimal digit.
            if (space || not_digit) return true;
            for (auto [lo, hi] : ranges)
                if (lo <= c && c <= hi) return true;
            return false;
        }
    };

    // Inside a class \b is a backspace, and any octal digit starts an octal escape of up to three
    // digits, so "\1" is U+0001 and not a reference. "\8" and "\9" are errors, and other escaped
    // characters such as "\]" or "\-" stand for themselves.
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
            // A "]" right after "[" or "[^" is a literal: "[]a]" matches "]" or "a".
            if (p_[i_] == ']' && !first) {
                ++i_;
                break;
            }
            first = false;
            char32_t lo;
            if (!class_element(lo, items)) {
                // A set escape cannot start a range: "[\d-z]" is an error, while "[\d-]" keeps "-"
                // as a literal.
                if (peek() == '-' && peek(1) != ']' && i_ + 1 < p_.size()) bad("bad character range");
                continue;
            }
            char32_t hi = lo;
            // A "-" makes a range only when something other than "]" follows it, so "[a-]" holds
            // "a" and "-". The upper end must be one code point not below lo, so "[z-a]" and
            // "[a-\d]" fail.
            if (peek() == '-' && i_ + 1 < p_.size() && p_[i_ + 1] != ']') {
                ++i_;
                ClassItems dummy;
                if (!class_element(hi, dummy)) bad("bad character range");
                if (hi < lo) bad("bad character range");
            }
            // A range that spans the surrogate block is refused as well, not just ends that fall
            // inside it.
            if (is_surrogate(lo) || is_surrogate(hi) || (lo < 0xD800 && hi > 0xDFFF))
                bad("surrogate code points are not supported in patterns");
            // Every element is hex-escaped, so "]", "-", "^" and "\" carry no class meaning in the
            // output.
            items.pos += hex_escape(lo);
            if (hi != lo) {
                items.pos += '-';
                items.pos += hex_escape(hi);
            }
            items.ranges.emplace_back(lo, hi);
            // Notes once each extra fold set that any range reaches; "[a-z]" reaches the set of
            // "i".
            for (const auto& set : kExtraFolds)
                for (char32_t m : set)
                    if (m && lo <= m && m <= hi &&
                        std::find(extra.begin(), extra.end(), set) == extra.end())
                        extra.push_back(set);
        }
        // Sets are collected either way but added only under ignore-case, so "[a-z]" then also
        // matches "I", U+0130 and U+0131.
        if (icase())
            for (const char32_t* set : extra)
                for (int k = 0; k < 4 && set[k]; ++k) items.pos += hex_escape(set[k]);

        const std::string& pos = items.pos;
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
        // Every white-space character is a non-word character and every word character is a
        // non-space one, so \S together with \W covers everything; negated, the class matches
        // nothing.
        if (items.not_space && items.not_word) {  // no character is both
            out_ += negate ? "[^" : "[";
            out_ += kAny;
            out_ += ']';
            return;
        }
        // With \S the class is everything except the white space that pos lacks. For example,
        // "[\S\n]" gives "[^" followed by every other white-space character, and "[^\S\n]" gives
        // the same list as a plain class. The scan stops at U+3000, the highest code point
        // kSpaceItems names.
        if (items.not_space) {
            std::string missing;  // white space not in the positive part
            for (char32_t c = 0; c <= 0x3000; ++c)
                if (is_space(c) && !items.pos_has_space(c)) missing += hex_escape(c);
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

    // Copies code points up to `end` as UTF-8 and steps past `end`. The text is neither checked
    // nor translated, so names and conditions reach PCRE2 as written.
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

    // Pairs with the ")" case of step_token(), which pops; each opening that leaves a ")" still to
    // come pushes once.
    void push(uint32_t flags_inside) {
        saved_.push_back(cur_);
        cur_ = flags_inside;
    }

    // Capturing groups, lookarounds, atomic groups, "(?P<name>" and conditionals are copied and
    // push the flags. "(?#...)" is dropped whole and "(?P=name)" is written whole; their ")" is
    // read here, so neither pushes. "(?<" followed by neither "=" nor "!" is refused.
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
            // The condition's own ")" is read here; the group's ")" comes later and pops.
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
        // A bare group such as "(?i)" changes cur_ without a push, so it lasts until the enclosing
        // group's ")" restores the saved flags, or to the end at top level. "(?x)" writes nothing.
        if (c == ')') {
            ++i_;
            cur_ = (cur_ | on) & ~off;
            if (!flag_text.empty()) out_ += "(?" + flag_text + ")";
            return;
        }
        // Scoped form: "(?i-m:" is written as it is, and its flags hold until the matching ")".
        ++i_;  // ':'
        out_ += "(?" + flag_text + ":";
        push((cur_ | on) & ~off);
    }
};

}  // namespace

namespace regex_detail {

// Builds one Translator per call; for_dfa selects the "+" rewrite for PCRE2's DFA matcher.
std::string translate(std::string_view python_pattern, uint32_t flags, bool for_dfa) {
    return Translator(python_pattern, flags, for_dfa).run();
}

}  // namespace regex_detail

// Translation for the ordinary matcher, without the DFA rewrite.
std::string translate_pattern(std::string_view python_pattern, uint32_t flags) {
    return regex_detail::translate(python_pattern, flags, false);
}

}  // namespace orv::core
