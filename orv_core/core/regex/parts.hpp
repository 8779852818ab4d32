#pragma once
// Inside core::Regex: the translation of the interpreter's syntax to PCRE2
// (translate.cpp) and the replacement templates of re.sub
// (template.cpp); the matching itself is in regex.cpp.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::core::regex_detail {

// The pattern rewritten for PCRE2 (see regex.hpp). `for_dfa`: for PCRE2's
// DFA matcher, "X+" of a single character written as "XX*". Throws
// std::invalid_argument for syntax that is refused.
std::string translate(std::string_view python_pattern, uint32_t flags, bool for_dfa);

// One piece of a parsed replacement template.
struct TemplatePart {
    std::string literal;
    int group = -1;  // >= 0: the text of that group
};

// The interpreter's replacement template: "\1".."\99", "\g<n>", "\g<name>",
// "\\", "\n" and the other letter escapes, octal escapes. `group_number`
// gives the number of a named group (negative: no such group). Throws
// std::invalid_argument where the interpreter raises re.error.
std::vector<TemplatePart> parse_template(std::string_view repl, uint32_t captures,
                                         const std::function<int(const std::string&)>& group_number);

}  // namespace orv::core::regex_detail
