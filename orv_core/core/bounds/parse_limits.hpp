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
    size_t max_bytes;  // the text's length in UTF-8 bytes
    int max_depth;     // containers (lists, tuples, dictionaries, sets; arrays, objects) nested in one another
    size_t max_items;  // what the parser builds: see parse_refusal
};

enum class Syntax {
    Literal,  // the interpreter's literal syntax (ast.literal_eval)
    Json,     // JSON as json.loads reads it
};

// A text refused before it is parsed; what() says why: "the answer is
// longer than N bytes", "the answer nests deeper than N levels", "the answer
// holds more than N items", or, in the literal syntax, "the answer is not a
// literal: a name at line 1, column 38".
struct TextRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Why `text` does not pass `limits`, or nothing when it does. `what` names
// the text in the reason ("the answer").
//
// Literal: the text is read as the interpreter's tokenizer reads it (line
// ends "\n", "\r\n" and "\r", comments, line continuations, every string and
// bytes prefix and quote form, numbers in each of their spellings). Items
// are what the parser builds: one per value, text (each of adjacent texts,
// which make one value), container, pair of parentheses (a tuple's or not:
// each pair costs the parser as a container does, and nests as one) and
// sign, two for `set()`. Whatever literal evaluation refuses after parsing and could
// make the parse cost more than those counts is refused here: names,
// attributes, subscripts and slices, calls other than `set()`, f-strings,
// operators other than one sign before a number and the sign of a complex
// number, more than the tokenizer's 200 brackets open at once. A text the
// tokenizer stops on (an unmatched bracket, an unterminated text) is left to
// the interpreter, which refuses it from the same place. So a text admitted
// here builds at most `max_items` nodes nested at most `max_depth`
// containers deep, and every literal within them is admitted.
//
// Json: items are values, containers and member names, counted as written.
std::optional<std::string> parse_refusal(std::string_view text, Syntax syntax, const ParseLimits& limits,
                                         std::string_view what = "the answer");

// Throws TextRefused when `text` does not pass `limits`.
void check_parse_limits(std::string_view text, Syntax syntax, const ParseLimits& limits,
                        std::string_view what = "the answer");

}  // namespace orv::core
