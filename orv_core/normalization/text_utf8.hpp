#pragma once
// Code-point level operations on UTF-8 texts (lone surrogates kept), in the
// interpreter's terms: lengths in code points, its white space.
#include <string>
#include <string_view>
#include <vector>

namespace orv::normalization {

size_t code_points(std::string_view text);
std::string strip_ws(std::string_view text);
std::vector<std::string> split_ws(std::string_view text);
// str.split(sep) with a non-empty separator.
std::vector<std::string> split_on(std::string_view text, std::string_view sep);
// str.replace(old, new) with a non-empty `old`.
std::string replace_all(std::string_view text, std::string_view old, std::string_view repl);
std::string join(const std::vector<std::string>& items, std::string_view sep);
bool is_digits_utf8(std::string_view text);
bool is_ascii(std::string_view text);

}  // namespace orv::normalization
