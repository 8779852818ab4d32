#include "orv_core/core/parse_limits.hpp"

namespace orv::core {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One token of a name, a number or a word: what the parser reads as one item.
bool is_word_char(char c, Syntax syntax) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return true;  // identifiers may hold any letter
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.')
        return true;
    // JSON's signs belong to their number; in the literal syntax they are
    // operators of their own (a node each).
    return syntax == Syntax::Json && (c == '-' || c == '+');
}

// The index just past the text that starts at `i` (at its quote), or the end
// of the input when it does not close. A backslash escapes the next
// character in every kind of text (raw ones included, as the tokenizer reads
// them); a one-line text of the literal syntax ends at an unescaped line end,
// where the parser stops with an error.
size_t skip_quoted(std::string_view s, size_t i, Syntax syntax) {
    const char q = s[i];
    const bool triple = syntax == Syntax::Literal && s.compare(i, 3, std::string(3, q)) == 0;
    i += triple ? 3 : 1;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\\') {
            i += 2;
            continue;
        }
        if (triple) {
            if (c == q && s.compare(i, 3, std::string(3, q)) == 0) return i + 3;
        } else {
            if (c == q) return i + 1;
            if (syntax == Syntax::Literal && c == '\n') return i;
        }
        ++i;
    }
    return s.size();
}

// A text's prefix that makes it an f-string ("f", "rf", "Fr", ...).
bool is_fstring_prefix(std::string_view word) {
    if (word.empty() || word.size() > 2) return false;
    bool f = false;
    for (char c : word) {
        if (c == 'f' || c == 'F') f = true;
        else if (c != 'r' && c != 'R') return false;
    }
    return f;
}

}  // namespace

std::optional<std::string> parse_refusal(std::string_view s, Syntax syntax, const ParseLimits& limits,
                                         std::string_view what) {
    const std::string subject(what);
    if (s.size() > limits.max_bytes)
        return subject + " is longer than " + std::to_string(limits.max_bytes) + " bytes";
    size_t items = 0;
    int depth = 0;
    auto too_many = [&] { return subject + " holds more than " + std::to_string(limits.max_items) + " items"; };
    size_t word_start = 0, word_end = std::string_view::npos;  // the last word, for a text's prefix
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (is_space(c) || c == ',' || c == ':') {
            ++i;
            continue;
        }
        if (syntax == Syntax::Literal && c == '#') {  // a comment, to the line's end
            while (i < s.size() && s[i] != '\n') ++i;
            continue;
        }
        if (syntax == Syntax::Literal && c == '\\') {  // a line continuation
            i += 2;
            continue;
        }
        if (c == ']' || c == '}' || c == ')') {  // its container was counted at its opening
            if (depth > 0) --depth;
            ++i;
            continue;
        }
        if (++items > limits.max_items) return too_many();
        if (c == '"' || (syntax == Syntax::Literal && c == '\'')) {
            const size_t start = i;
            i = skip_quoted(s, i, syntax);
            // An f-string's fields are parsed as expressions: every byte of
            // it may be an item.
            if (syntax == Syntax::Literal && word_end == start && is_fstring_prefix(s.substr(word_start, start - word_start))) {
                items += i - start;
                if (items > limits.max_items) return too_many();
            }
        } else if (c == '[' || c == '{' || c == '(') {
            if (++depth > limits.max_depth)
                return subject + " nests deeper than " + std::to_string(limits.max_depth) + " levels";
            ++i;
        } else if (is_word_char(c, syntax)) {
            word_start = i;
            while (i < s.size() && is_word_char(s[i], syntax)) ++i;
            word_end = i;
        } else {
            ++i;  // an operator
        }
    }
    return std::nullopt;
}

void check_parse_limits(std::string_view text, Syntax syntax, const ParseLimits& limits, std::string_view what) {
    if (auto reason = parse_refusal(text, syntax, limits, what)) throw TextRefused(*reason);
}

}  // namespace orv::core
