#include "orv_core/core/bounds/parse_limits.hpp"

#include <algorithm>
#include <array>

namespace orv::core {

namespace {

std::string too_long(std::string_view what, size_t n) {
    return std::string(what) + " is longer than " + std::to_string(n) + " bytes";
}
std::string too_deep(std::string_view what, size_t n, std::string_view unit = "levels") {
    return std::string(what) + " nests deeper than " + std::to_string(n) + " " + std::string(unit);
}
std::string too_many(std::string_view what, size_t n) {
    return std::string(what) + " holds more than " + std::to_string(n) + " items";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// A byte of a name: identifiers may hold any letter beyond ASCII.
bool is_name_char(char c) { return static_cast<unsigned char>(c) >= 0x80 || is_letter(c) || is_digit(c) || c == '_'; }
bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// ---- JSON ----

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A number or a word (true, NaN, -Infinity): one item, its signs included.
bool is_json_word_char(char c) { return is_name_char(c) || c == '.' || c == '-' || c == '+'; }

std::optional<std::string> json_refusal(std::string_view s, const ParseLimits& limits, std::string_view what) {
    size_t items = 0;
    size_t depth = 0;
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (is_json_space(c) || c == ',' || c == ':') {
            ++i;
            continue;
        }
        if (c == ']' || c == '}') {  // its container was counted at its opening
            if (depth > 0) --depth;
            ++i;
            continue;
        }
        if (++items > limits.max_items) return too_many(what, limits.max_items);
        if (c == '"') {
            for (++i; i < s.size() && s[i] != '"'; ++i)
                if (s[i] == '\\') ++i;
            ++i;
        } else if (c == '[' || c == '{') {
            if (++depth > static_cast<size_t>(std::max(limits.max_depth, 0))) return too_deep(what, limits.max_depth);
            ++i;
        } else if (is_json_word_char(c)) {
            while (i < s.size() && is_json_word_char(s[i])) ++i;
        } else {
            ++i;  // a stray character: one item, and the reader's error
        }
    }
    return std::nullopt;
}

// ---- The literal syntax ----

constexpr size_t kNone = std::string_view::npos;

// Brackets open at once: the tokenizer refuses a text with more.
constexpr size_t kMaxBrackets = 200;

// The index past the line end at `i`: "\r\n" is one, as "\n" and "\r" are.
size_t past_line_end(std::string_view s, size_t i) {
    return s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n' ? i + 2 : i + 1;
}

// From `i`, past white space, comments and line continuations: the index of
// the next token (or of a backslash that continues no line).
size_t skip_blank(std::string_view s, size_t i) {
    while (i < s.size()) {
        const char c = s[i];
        if (c == ' ' || c == '\t' || c == '\f' || is_line_end(c)) {
            ++i;
        } else if (c == '#') {
            while (i < s.size() && !is_line_end(s[i])) ++i;
        } else if (c == '\\' && i + 1 < s.size() && is_line_end(s[i + 1])) {
            i = past_line_end(s, i + 1);
        } else {
            break;
        }
    }
    return i;
}

// Digits that `is` accepts, single underscores between them, from `i` (past
// a digit already read, or at one): the end, or kNone where an underscore is
// not followed by a digit.
template <class IsDigit>
size_t digit_run(std::string_view s, size_t i, IsDigit is) {
    for (;;) {
        while (i < s.size() && is(s[i])) ++i;
        if (i >= s.size() || s[i] != '_') return i;
        if (i + 1 >= s.size() || !is(s[i + 1])) return kNone;
        i += 2;
    }
}

struct Number {
    size_t end = kNone;  // kNone: malformed
    bool imaginary = false;
};

// The number at `i` (a digit, or "." before a digit), read as the tokenizer
// reads it: "0x", "0o" and "0b" integers, decimal integers (no leading zero
// unless all are zeros, or a fraction, exponent or "j" follows), fractions,
// exponents with their sign, "j" of an imaginary number; underscores between
// digits. A name character right after it makes it malformed (the tokenizer
// refuses it, or reads a keyword there).
Number read_number(std::string_view s, size_t i) {
    auto at = [&](size_t k) { return k < s.size() ? s[k] : '\0'; };
    auto is_dec = [](char c) { return is_digit(c); };
    Number n;
    bool decimal = true;
    const char prefix = static_cast<char>(at(i + 1) | 0x20);
    if (at(i) == '0' && (prefix == 'x' || prefix == 'o' || prefix == 'b')) {
        auto in_base = [base = prefix](char c) {
            if (base == 'x') return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            return base == 'o' ? c >= '0' && c <= '7' : c == '0' || c == '1';
        };
        i += 2;
        if (at(i) == '_') ++i;
        if (!in_base(at(i))) return n;
        i = digit_run(s, i, in_base);
        decimal = false;
    } else if (at(i) == '0') {
        // Zeros, then other digits only before a fraction, exponent or "j".
        ++i;
        for (;;) {
            if (at(i) == '_') {
                if (!is_digit(at(i + 1))) return n;
                ++i;
            }
            if (at(i) != '0') break;
            ++i;
        }
        const bool nonzero = is_digit(at(i));
        if (nonzero) i = digit_run(s, i, is_dec);
        if (i == kNone) return n;
        const char c = at(i);
        if (nonzero && c != '.' && c != 'e' && c != 'E' && c != 'j' && c != 'J') return n;
    } else if (is_digit(at(i))) {
        i = digit_run(s, i, is_dec);
        if (i == kNone) return n;
    }
    if (decimal) {
        if (at(i) == '.') {
            ++i;
            if (is_digit(at(i))) i = digit_run(s, i, is_dec);
            if (i == kNone) return n;
        }
        if (at(i) == 'e' || at(i) == 'E') {
            size_t k = i + 1;
            if (at(k) == '+' || at(k) == '-') {
                if (!is_digit(at(++k))) return n;
            }
            // "1e" not followed by digits ends before the "e" (a name follows).
            if (is_digit(at(k))) i = digit_run(s, k, is_dec);
            if (i == kNone) return n;
        }
        if (at(i) == 'j' || at(i) == 'J') {
            ++i;
            n.imaginary = true;
        }
    }
    if (is_name_char(at(i))) return n;
    n.end = i;
    return n;
}

// The end of the text whose quote is at `q`, or kNone when it does not end
// where the tokenizer ends it: a one-line text at a line end, any text at the
// end of the input. A backslash escapes the next character (a "\r\n" whole)
// in every kind of text, raw ones included.
size_t text_end(std::string_view s, size_t q) {
    const char quote = s[q];
    const bool triple = q + 2 < s.size() && s[q + 1] == quote && s[q + 2] == quote;
    for (size_t i = q + (triple ? 3 : 1); i < s.size();) {
        const char c = s[i];
        if (c == '\\') {
            i = i + 1 < s.size() ? past_line_end(s, i + 1) : i + 1;  // past the escaped byte or line end
        } else if (c == quote && (!triple || (i + 2 < s.size() && s[i + 1] == quote && s[i + 2] == quote))) {
            return i + (triple ? 3 : 1);
        } else if (!triple && is_line_end(c)) {
            return kNone;
        } else {
            ++i;
        }
    }
    return kNone;
}

// What a prefix of letters before a quote makes of the text.
enum class Prefix { None, Plain, Format };

Prefix text_prefix(std::string_view word) {
    bool b = false, r = false, u = false, f = false;
    for (char c : word) {
        bool* seen = nullptr;
        switch (c | 0x20) {
            case 'b': seen = &b; break;
            case 'r': seen = &r; break;
            case 'u': seen = &u; break;
            case 'f': seen = &f; break;
            default: return Prefix::None;
        }
        if (*seen) return Prefix::None;
        *seen = true;
    }
    if ((u && (b || r || f)) || (b && f)) return Prefix::None;
    return f ? Prefix::Format : Prefix::Plain;
}

// The kind of a complete value, as far as the signs care: literal evaluation
// takes a sign before a number only, and a sum or difference only of a real
// number (signed or not) and an imaginary one.
enum class Operand { None, Text, Real, SignedReal, Imaginary, Other };
enum class Sign { None, Unary, Binary };

struct Frame {
    char close = 0;                 // the bracket that closes it; 0 at the top level
    Sign sign_before = Sign::None;  // a sign waiting for the parenthesised value
    size_t sign_at = 0;             // where it stands
    bool comma = false;             // a comma directly inside (a tuple)
    bool empty = true;              // no value directly inside yet
    size_t height = 0;              // containers nested within
};

class LiteralScan {
public:
    LiteralScan(std::string_view s, const ParseLimits& limits, std::string_view what)
        : s_(s), limits_(limits), what_(what) {}

    std::optional<std::string> run() {
        size_t i = skip_blank(s_, 0);
        while (i < s_.size()) i = skip_blank(s_, next_token(i));
        // Refused, or a text the tokenizer stops on: the interpreter refuses
        // it from there, having parsed no more than was counted.
        if (stopped_) return refusal_;
        if (depth_ == 0 && frames_[0].comma) {  // a tuple without brackets
            if (!count(1)) return refusal_;
            if (frames_[0].height + 1 > depth_limit()) return too_deep(what_, limits_.max_depth);
        }
        return std::nullopt;
    }

private:
    // Reads the token at `i`; returns the index past it.
    size_t next_token(size_t i) {
        at_ = i;
        const char c = s_[i];
        if (c == '\'' || c == '"') return text(i);
        if (is_digit(c) || (c == '.' && i + 1 < s_.size() && is_digit(s_[i + 1]))) return number(i);
        if (c == '.' && s_.compare(i, 3, "...") == 0) return value(Operand::Other, 1) ? i + 3 : stop();
        if (is_name_char(c)) return word(i);
        if (c == '(' || c == '[' || c == '{') return open(c) ? i + 1 : stop();
        if (c == ')' || c == ']' || c == '}') {
            if (depth_ == 0 || frames_[depth_].close != c) return stop();  // the tokenizer's error
            return close() ? i + 1 : stop();
        }
        if (c == ',' || c == ':') {
            if (sign_ != Sign::None) return refuse(misplaced_sign());
            if (c == ',') frames_[depth_].comma = true;
            last_ = Operand::None;
            return i + 1;
        }
        if (c == '+' || c == '-') return sign() ? i + 1 : stop();
        if (c == '\\') return refuse(not_literal("a backslash outside a text"));
        const auto u = static_cast<unsigned char>(c);
        return refuse(not_literal(u > 0x20 && u < 0x7f ? std::string("'") + c + "'"
                                                       : "the character U+00" + hex2(u)));
    }

    size_t depth_limit() const { return static_cast<size_t>(std::max(limits_.max_depth, 0)); }

    static std::string hex2(unsigned char u) {
        const char* digits = "0123456789ABCDEF";
        return {digits[u >> 4], digits[u & 15]};
    }

    // Ends the scan; the text is admitted unless a refusal was given.
    size_t stop() {
        stopped_ = true;
        return s_.size();
    }
    size_t refuse(std::string reason) {
        if (!refusal_) refusal_ = std::move(reason);
        return stop();
    }
    bool fail(std::string reason) {
        refuse(std::move(reason));
        return false;
    }

    // "line L, column C" of byte `at`, as the interpreter counts lines (each
    // of its line ends) and characters.
    std::string position(size_t at) const {
        size_t line = 1, column = 1;
        for (size_t i = 0; i < at; ++i) {
            const char c = s_[i];
            if (c == '\r' && i + 1 < s_.size() && s_[i + 1] == '\n') continue;
            if (is_line_end(c)) {
                ++line;
                column = 1;
            } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
                ++column;
            }
        }
        return "line " + std::to_string(line) + ", column " + std::to_string(column);
    }

    // Why the token being read (or the one at `at`) is no literal.
    std::string not_literal(std::string_view kind, size_t at = kNone) const {
        return std::string(what_) + " is not a literal: " + std::string(kind) + " at " +
               position(at == kNone ? at_ : at);
    }
    std::string misplaced_sign() const { return not_literal("a sign outside a number", sign_at_); }

    bool count(size_t n) {
        items_ += n;
        return items_ <= limits_.max_items || fail(too_many(what_, limits_.max_items));
    }

    // A complete value of kind `k` in the innermost frame: the waiting sign
    // applies to it.
    bool take(Operand k) {
        if (sign_ == Sign::Unary) {
            if (k != Operand::Real && k != Operand::Imaginary) return fail(misplaced_sign());
            k = k == Operand::Real ? Operand::SignedReal : Operand::Other;
        } else if (sign_ == Sign::Binary) {
            if (k != Operand::Imaginary) return fail(misplaced_sign());
            k = Operand::Other;
        }
        sign_ = Sign::None;
        last_ = k;
        frames_[depth_].empty = false;
        return true;
    }

    bool value(Operand k, size_t nodes) { return count(nodes) && take(k); }

    // Adjacent texts make one value, but the parser builds a node for each
    // before it joins them.
    size_t text(size_t quote) {
        const size_t end = text_end(s_, quote);
        if (end == kNone) return stop();
        if (last_ == Operand::Text && sign_ == Sign::None) return count(1) ? end : stop();
        return value(Operand::Text, 1) ? end : stop();
    }

    size_t number(size_t i) {
        const Number n = read_number(s_, i);
        if (n.end == kNone) return refuse(not_literal("a malformed number"));
        return value(n.imaginary ? Operand::Imaginary : Operand::Real, 1) ? n.end : stop();
    }

    // A name: True, False, None, `set()`, a text's prefix; anything else is
    // refused.
    size_t word(size_t i) {
        size_t end = i;
        while (end < s_.size() && is_name_char(s_[end])) ++end;
        const std::string_view w = s_.substr(i, end - i);
        if (end < s_.size() && (s_[end] == '\'' || s_[end] == '"')) {
            const Prefix p = text_prefix(w);
            if (p == Prefix::Format) return refuse(not_literal("an f-string"));
            if (p == Prefix::Plain) return text(end);
        }
        if (w == "True" || w == "False" || w == "None") return value(Operand::Other, 1) ? end : stop();
        if (w == "set" && last_ == Operand::None) {  // set(): the empty set's only spelling
            const size_t open = skip_blank(s_, end);
            if (open < s_.size() && s_[open] == '(') {
                const size_t close = skip_blank(s_, open + 1);
                if (close < s_.size() && s_[close] == ')')
                    return value(Operand::Other, 2) ? close + 1 : stop();  // the call and its name
            }
        }
        return refuse(not_literal("a name"));
    }

    bool open(char c) {
        // After a value, "(" calls it and "[" subscripts it ("{" is the
        // parser's error).
        if (last_ != Operand::None && c != '{')
            return fail(not_literal(c == '(' ? "a call" : "a subscript"));
        if (sign_ != Sign::None && c != '(') return fail(misplaced_sign());
        if (depth_ == kMaxBrackets) return fail(too_deep(what_, kMaxBrackets, "brackets"));
        // Parentheses cost the parser as a container does (its rules and
        // their results for each pair, nested as deep), whether they make a
        // tuple or only enclose a value.
        if (!count(1)) return false;
        Frame& f = frames_[++depth_];
        f = Frame{};
        f.close = c == '(' ? ')' : c == '[' ? ']' : '}';
        f.sign_before = c == '(' ? sign_ : Sign::None;
        f.sign_at = sign_at_;
        sign_ = Sign::None;
        last_ = Operand::None;
        return true;
    }

    bool close() {
        if (sign_ != Sign::None) return fail(misplaced_sign());
        const Frame f = frames_[depth_--];
        Operand k = Operand::Other;
        // A parenthesised value (no tuple) keeps its kind for the signs.
        if (f.close == ')' && !f.empty && !f.comma && last_ != Operand::Text && last_ != Operand::None) k = last_;
        const size_t height = f.height + 1;
        if (height > depth_limit()) return fail(too_deep(what_, limits_.max_depth));
        Frame& parent = frames_[depth_];
        parent.height = std::max(parent.height, height);
        sign_ = f.sign_before;
        sign_at_ = f.sign_at;
        last_ = Operand::None;
        return take(k);
    }

    bool sign() {
        if (!count(1)) return false;  // a unary or binary operation
        sign_at_ = at_;
        if (last_ == Operand::None) {
            if (sign_ != Sign::None) return fail(misplaced_sign());
            sign_ = Sign::Unary;
        } else {
            if (last_ != Operand::Real && last_ != Operand::SignedReal) return fail(misplaced_sign());
            sign_ = Sign::Binary;
            last_ = Operand::None;
        }
        return true;
    }

    std::string_view s_;
    const ParseLimits& limits_;
    std::string_view what_;
    size_t at_ = 0;  // where the token being read starts
    size_t items_ = 0;
    std::array<Frame, kMaxBrackets + 1> frames_{};  // [0] is the top level
    size_t depth_ = 0;
    Operand last_ = Operand::None;  // the value just read in the innermost frame
    Sign sign_ = Sign::None;        // a sign waiting for its operand
    size_t sign_at_ = 0;            // where it stands
    bool stopped_ = false;
    std::optional<std::string> refusal_;
};

}  // namespace

std::optional<std::string> parse_refusal(std::string_view s, Syntax syntax, const ParseLimits& limits,
                                         std::string_view what) {
    if (s.size() > limits.max_bytes) return too_long(what, limits.max_bytes);
    if (syntax == Syntax::Json) return json_refusal(s, limits, what);
    return LiteralScan(s, limits, what).run();
}

void check_parse_limits(std::string_view text, Syntax syntax, const ParseLimits& limits, std::string_view what) {
    if (auto reason = parse_refusal(text, syntax, limits, what)) throw TextRefused(*reason);
}

}  // namespace orv::core
