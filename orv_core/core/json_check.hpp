#pragma once
// The JSON test of a received text.
#include <cstddef>
#include <string_view>

namespace orv::core {

// True when `text` (UTF-8) is a JSON text (RFC 8259 plus NaN, Infinity and
// -Infinity) whose value is an object, or an array of objects (the empty
// array included). Every text that passes also parses with json.loads.
bool is_json(std::string_view text);

// An upper bound of what the interpreter's JSON reader allocates while it
// parses `text` (the values it builds, at their peak): 2 KiB for the
// reader's own state (its memo of member names, a first object's table); 6
// bytes for each byte of text (a string's characters take at most 4 bytes
// each, and a string with escapes is built in a buffer that grows by a
// quarter at a time); and 128 bytes for each value (an object's header, its
// slot in its container, the container's spare room). Values are counted by
// what can stand before one: the start, and "[", "{", "," and ":" outside
// strings. For a long text of nested empty lists this is about 70 bytes a
// byte; for a flat object of short members, about 25.
size_t json_parse_cost(std::string_view text);

// Checks that `text` (UTF-8) is one JSON value of any kind, with the same
// rules, building nothing: a long text costs no more than reading it.
// Throws std::invalid_argument naming where it stops being JSON: "the text
// is not valid JSON: line L column C (char N)" (characters counted as code
// points, from 0 for N and from 1 for L and C, as the interpreter's reader
// counts them).
void check_json_text(std::string_view text);

}  // namespace orv::core
