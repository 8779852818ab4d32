#pragma once
// Limits on a peer's text before the interpreter parses it. Literal
// evaluation costs about a kilobyte per item of the text (the parser's tree
// and its nodes), JSON parsing up to a hundred bytes per item: a short text
// of many small items can cost hundreds of times its size. A text is checked
// here first, in one pass without allocating, against its reader's limits:
// its length, its nesting and its number of items, so that what the parse
// may cost follows from the limits, never from what the peer chose to send.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orv::core {

struct ParseLimits {
    size_t max_bytes;   // the text's length in UTF-8 bytes
    int max_depth;      // brackets, braces and parentheses open at once
    size_t max_items;   // values (texts, numbers, words, containers) and operators
};

enum class Syntax {
    Literal,  // the interpreter's literal syntax (ast.literal_eval)
    Json,     // JSON as json.loads reads it
};

// A text refused by its limits; what() says which one it passed: "the answer
// is longer than N bytes", "the answer nests deeper than N levels", "the
// answer holds more than N items".
struct TextRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Why `text` passes `limits`, or nothing when it stays within them. The
// count errs on the safe side (a word before a quote, such as a text's
// prefix, counts apart) and never under-counts what the parser reads:
// comments, escapes and triple quotes are followed as the parser follows
// them. `what` names the text in the reason ("the answer").
std::optional<std::string> parse_refusal(std::string_view text, Syntax syntax, const ParseLimits& limits,
                                         std::string_view what = "the answer");

// Throws TextRefused when `text` does not pass `limits`.
void check_parse_limits(std::string_view text, Syntax syntax, const ParseLimits& limits,
                        std::string_view what = "the answer");

}  // namespace orv::core
