#pragma once
// The JSON test of a received text.
#include <cstddef>
#include <string_view>

namespace orv::core {

// True when `text` (UTF-8) is a JSON text (RFC 8259 plus NaN, Infinity and
// -Infinity) whose value is an object, or an array of objects (the empty
// array included). Every text that passes also parses with json.loads: an
// integer (a number without fraction or exponent) has at most
// max_integer_digits() digits.
bool is_json(std::string_view text);

// The most digits of an integer that the interpreter converts (its
// sys.get_int_max_str_digits(), read when the core module is imported);
// 0: no limit. Numbers with a fraction or an exponent are read as floats,
// which have none.
size_t max_integer_digits();
void set_max_integer_digits(size_t digits);

// What the interpreter takes to decode `utf8` into its text, at its peak:
// the decoder makes room for as many characters as there are bytes, one
// byte each while they are ASCII, and at the first character of a wider
// class copies what it has into room as wide. A byte a byte for ASCII text,
// two for Latin-1, three for the rest of the basic plane; five for a text
// whose first character past the basic plane comes before any other of it
// past Latin-1 (one emoji in ASCII text), six otherwise. A byte that is no
// UTF-8 counts by the class its value would start (a continuation byte
// alone counts as nothing).
size_t utf8_text_cost(std::string_view utf8);

// utf8_text_cost, and what the text keeps its characters in (for valid
// UTF-8): their count times the width of the widest (1, 2 or 4 bytes).
struct Utf8Text {
    size_t decode_cost = 0;
    size_t size = 0;
};
Utf8Text utf8_text(std::string_view utf8);

// What the interpreter's strict decode of `utf8` takes: utf8_text_cost for
// valid UTF-8; otherwise the decoder's room up to its error beside the copy
// of all the bytes that its error keeps (twice the length for ASCII text
// with a byte that is not UTF-8).
size_t utf8_decode_cost(std::string_view utf8);

// What a server learns of a received text in the one pass that checks it:
// whether it is_json, what decoding it takes (utf8_decode_cost) and, for a
// JSON text, what parsing it takes (json_parse_cost). A text that is not
// JSON, which is refused, is read once more for its decoding's cost.
struct ReceivedText {
    bool json = false;
    size_t decode_cost = 0;
    size_t parse_cost = 0;
};
ReceivedText check_received_text(std::string_view text);

// An upper bound of what the interpreter's JSON reader allocates while it
// parses `text` (the values it builds, at their peak): 2 KiB for the
// reader's own state (its memo of member names, a first object's table); a
// byte for each byte outside strings (a number's digits are copied once);
// 128 bytes for each value (an object's header, its slot in its container,
// the container's spare room), values being counted by what can stand
// before one: the start, and "[", "{", "," and ":" outside strings; and for
// each string its characters at the width of its widest (1, 2 or 4 bytes;
// a \u escape counts as the character it stands for), exactly when it has no
// escape, and otherwise as the reader builds it: in a buffer a quarter
// larger, which it copies into a wider one as wider characters come (up to
// 7.5 bytes a character). A long string of base64 costs a byte a byte; a
// long text of nested empty lists about 85.
size_t json_parse_cost(std::string_view text);

// Checks that `text` (UTF-8) is one JSON value of any kind, with the same
// rules, building nothing: a long text costs no more than reading it.
// Throws std::invalid_argument naming where it stops being JSON: "the text
// is not valid JSON: line L column C (char N)" (characters counted as code
// points, from 0 for N and from 1 for L and C, as the interpreter's reader
// counts them).
void check_json_text(std::string_view text);

}  // namespace orv::core
