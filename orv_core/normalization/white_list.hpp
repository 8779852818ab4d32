#pragma once
// The white list of benign zone items.
#include <string_view>

namespace orv::normalization {

// True when the item `data` (UTF-8) of zone `z` is benign: at most 750 code
// points and, stripped, empty, digits only, or matched by one of the zone's
// patterns. Time linear in the item; no state, no log.
bool is_wl_zone(std::string_view data, std::string_view z);

}  // namespace orv::normalization
