#pragma once
// URL decoding of zone values and items. Texts are UTF-8 (lone surrogates
// pass through unchanged).
#include <string>
#include <string_view>

namespace orv::normalization {

// The overlong fix: "%C0%A0".."%C0%AF" (any letter case) become "%20".."%2F",
// the last hex digit kept as written.
std::string urldecode_spec_char_replace(std::string_view data);

// One percent-decoding pass: "%XX" inside runs of ASCII characters become
// bytes, each run decoded with replacing UTF-8 decoding; other characters and
// "+" are kept.
std::string percent_decode(std::string_view data);

// Two passes of overlong fix and percent-decoding ("%2541" gives "A").
std::string data_urldecode(std::string_view data);

}  // namespace orv::normalization
