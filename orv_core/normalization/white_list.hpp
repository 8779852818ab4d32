#pragma once
// The white list of benign zone items.
#include <cstddef>
#include <optional>
#include <string_view>

#include "orv_core/normalization/compiled_patterns.hpp"

namespace orv::normalization {

// Items longer than this (code points, counted before stripping) are never
// white-listed.
inline constexpr size_t kWlMaxLength = 750;

// True when the item `data` (UTF-8) of zone `z` is benign: at most
// kWlMaxLength code points and, stripped, empty, digits only, or matched
// from its start by one of the zone's patterns. Time linear in the item; no
// state, no log. Never drops a hit on the matcher's account: a pattern that
// cannot decide the item counts as not matching it.
bool is_wl_zone(std::string_view data, std::string_view z);

// The same test for an item given as bytes, as far as it goes without the
// patterns: true or false, or nullopt when the zone's patterns would have to
// be applied (they are text patterns and cannot be).
std::optional<bool> is_wl_bytes(std::string_view data, std::string_view z);

// True when one of `patterns` matches `value` from its start; a pattern that
// cannot decide (RegexLimitError) counts as no match.
bool matches_any(const RegexList& patterns, std::string_view value);

}  // namespace orv::normalization
