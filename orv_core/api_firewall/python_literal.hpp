#pragma once
// String literals of the generated program text: the only form in which a
// value from a document or the configuration enters api.py or qaf.py.
#include <string>
#include <string_view>

namespace orv::api_firewall {

// A literal that the interpreter reads back as exactly `text` (UTF-8, lone
// surrogates in their three-byte form), delimited by `quote` (' or "): the
// escaping of the interpreter's ascii(), so the result is ASCII and no
// character of the value can end the literal or the line.
std::string python_literal(std::string_view text, char quote = '\'');

}  // namespace orv::api_firewall
