#include "orv_core/normalization/white_list.hpp"

#include "orv_core/core/regex.hpp"
#include "orv_core/core/text.hpp"
#include "orv_core/normalization/compiled_patterns.hpp"

namespace orv::normalization {

namespace {

constexpr size_t kMaxLength = 750;

}  // namespace

bool is_wl_zone(std::string_view data, std::string_view z) {
    std::u32string text = core::to_u32(data);
    if (text.size() > kMaxLength) return false;
    std::u32string_view stripped = core::strip(text);
    if (stripped.empty() || core::is_digits(stripped)) return true;
    const RegexList* list = compiled_patterns().white_list(z);
    if (!list) return false;
    std::string value = core::to_utf8(stripped);
    for (const auto& re : *list)
        if (re->match(value)) return true;
    return false;
}

}  // namespace orv::normalization
