/*
 * Splits, cuts, flattens and filters the texts of one zone on their way to the model, counting
 * lengths in code points by skipping UTF-8 continuation bytes. model_items calls
 * distinct_non_empty first, so duplicates are judged and lengths measured before any strip.
 */
#include "orv_core/analysis/zone_items.hpp"

#include <unordered_set>

#include "orv_core/core/bounds/protocol.hpp"
#include "orv_core/core/text/text.hpp"

namespace orv::analysis {

// With no separator the whole text is the only element; otherwise there are exactly two, and an
// empty head or tail is kept: "a\r\n\r\n" gives "a" and "".
std::vector<std::string> split_once(std::string_view text, std::string_view sep) {
    size_t pos = text.find(sep);
    if (pos == std::string_view::npos) return {std::string(text)};
    return {std::string(text.substr(0, pos)), std::string(text.substr(pos + sep.size()))};
}

std::vector<std::string> cut_pieces(std::string_view text, size_t n) {
    std::vector<std::string> out;
    size_t start = 0, count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // A continuation byte (10xxxxxx) starts no code point, so a cut never falls inside a
        // character: n = 2 over "abc" gives "ab" and "c", and an empty text gives no piece.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count == n) {
            out.emplace_back(text.substr(start, i - start));
            start = i;
            count = 0;
        }
        ++count;
    }
    if (start < text.size()) out.emplace_back(text.substr(start));
    return out;
}

std::string flatten_piece(std::string_view piece) {
    return collapse_ws(join(split_on(piece, "\r\n"), " "));
}

std::vector<std::string> distinct_non_empty(const std::vector<std::string>& items) {
    std::vector<std::string> out;
    std::unordered_set<std::string_view> seen;
    out.reserve(items.size());
    for (const auto& item : items) {
        if (item.empty() || !seen.insert(item).second) continue;
        out.push_back(item);
    }
    return out;
}

std::vector<std::string> model_items(const std::vector<std::string>& items) {
    std::vector<std::string> out;
    for (const auto& item : distinct_non_empty(items))
        if (core::code_points(item) > core::kShortTextLength) out.push_back(strip_ws(item));
    return out;
}

}  // namespace orv::analysis
