#pragma once
// The JSON test of a received text.
#include <string_view>

namespace orv::core {

// True when `text` (UTF-8) is a JSON text (RFC 8259 plus NaN, Infinity and
// -Infinity) whose value is an object, or an array of objects (the empty
// array included). Every text that passes also parses with json.loads.
bool is_json(std::string_view text);

}  // namespace orv::core
