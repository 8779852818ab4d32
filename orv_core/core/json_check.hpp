#pragma once
// The JSON test of a received text.
#include <string_view>

namespace orv::core {

// True when `text` (UTF-8) is a JSON text (RFC 8259 plus NaN, Infinity and
// -Infinity) whose value is an object, or an array of objects (the empty
// array included). Every text that passes also parses with json.loads.
bool is_json(std::string_view text);

// Checks that `text` (UTF-8) is one JSON value of any kind, with the same
// rules, building nothing: a long text costs no more than reading it.
// Throws std::invalid_argument naming where it stops being JSON: "the text
// is not valid JSON: line L column C (char N)" (characters counted as code
// points, from 0 for N and from 1 for L and C, as the interpreter's reader
// counts them).
void check_json_text(std::string_view text);

}  // namespace orv::core
