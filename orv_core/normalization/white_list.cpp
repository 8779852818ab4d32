/*
 * Decides whether a zone item is benign. The cheap tests on length, emptiness and digits come
 * first, and only after them are the zone's compiled patterns tried. The byte form stops where
 * patterns would be needed and leaves that decision to the caller.
 */
#include "orv_core/normalization/white_list.hpp"

#include "orv_core/core/regex/regex.hpp"
#include "orv_core/core/text/text.hpp"

namespace orv::normalization {

bool matches_any(const RegexList& patterns, std::string_view value) {
    for (const auto& re : patterns) {
        try {
            if (re->match(value)) return true;
        } catch (const core::RegexLimitError&) {
            // undecided: the item stays a hit
        }
    }
    return false;
}

bool is_wl_zone(std::string_view data, std::string_view z) {
    std::u32string text = core::to_u32(data);
    // Counted in code points on the unstripped text, so padding counts toward the limit.
    if (text.size() > kWlMaxLength) return false;
    std::u32string_view stripped = core::strip(text);
    if (stripped.empty() || core::is_digits(stripped)) return true;
    const RegexList* list = compiled_patterns().white_list(z);
    return list && matches_any(*list, core::to_utf8(stripped));
}

std::optional<bool> is_wl_bytes(std::string_view b, std::string_view z) {
    // Here the length is counted in bytes.
    if (b.size() > kWlMaxLength) return false;
    // bytes.strip() and bytes.isdigit(): ASCII only
    auto ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!b.empty() && ws(b.front())) b.remove_prefix(1);
    while (!b.empty() && ws(b.back())) b.remove_suffix(1);
    // Stripping used bytes.isspace's six ASCII characters (space, and \t through \r), so an
    // all-space item is benign.
    if (b.empty()) return true;
    bool digits = true;
    for (char c : b) digits = digits && c >= '0' && c <= '9';
    if (digits) return true;
    // nullopt comes only when the zone has patterns; a zone without any can give only false here.
    if (compiled_patterns().white_list(z)) return std::nullopt;
    return false;
}

}  // namespace orv::normalization
