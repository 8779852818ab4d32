#pragma once
// The text work of preparing one zone's model input: splitting into lines
// and multipart pieces, white-space folding, cutting long body lines, and
// the final de-duplication and length filter. Texts are UTF-8 (lone
// surrogates in their three-byte form); every length counts code points.
#include <string>
#include <string_view>
#include <vector>

#include "orv_core/core/text/text.hpp"

namespace orv::analysis {

// The interpreter's str operations, from core.
using core::collapse_ws;
using core::join;
using core::split_on;
using core::strip_ws;

// text.split(sep, 1)
std::vector<std::string> split_once(std::string_view text, std::string_view sep);

// Consecutive pieces of `n` code points, the last holding the rest.
std::vector<std::string> cut_pieces(std::string_view text, size_t n);

// One piece of a multipart part, made one line: every CR LF becomes a space,
// then every run of white space one space.
std::string flatten_piece(std::string_view piece);

// The last steps of a zone's preparation: empty items dropped, duplicates
// dropped (first occurrence kept), items of at most core::kShortTextLength code points dropped,
// the rest stripped. Two items that differ only by surrounding white space
// both survive and come out equal.
std::vector<std::string> model_items(const std::vector<std::string>& items);

// Distinct non-empty texts, first occurrence kept.
std::vector<std::string> distinct_non_empty(const std::vector<std::string>& items);

}  // namespace orv::analysis
