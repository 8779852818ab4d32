#pragma once
// The charsets an answer's text is decoded with. The declared name is judged
// here, in C++, against the interpreter's table of codec names and aliases:
// only a name that selects one of the linear-time codecs below ever reaches
// the interpreter's codec look-up, whose caches keep every name they are
// asked for (an unknown one as well) for the life of the process.
#include <optional>
#include <string>
#include <string_view>

namespace orv::core::http {

// The interpreter's codec module (as codecs.lookup resolves the name: the
// name normalized, then its alias in encodings.aliases) when it is one whose
// decoder runs in linear time: UTF-8, ASCII, the ISO-8859 and Windows code
// pages, UTF-16 and UTF-32; nothing for any other codec and for a name the
// interpreter does not know (or could not look up: not UTF-8, a NUL, a lone
// surrogate). The result is a module name ("utf_8", "iso8859_5", "cp1251")
// that the interpreter's decoders take as it is. Needs the GIL on its first
// call, which reads the alias table.
std::optional<std::string> linear_codec(std::string_view charset);

}  // namespace orv::core::http
