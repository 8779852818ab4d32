#pragma once
// The spellings that encoders give a secret, which the masking searches
// texts for (core/text/spelling_matcher.hpp): as written, JSON-escaped as
// JSON writers escape it, and as its base64 texts. Percent-encoded and
// JSON-escaped spellings beyond these are found by reading the text through
// its escapes, not by listing them.
#include <string>
#include <string_view>
#include <vector>

namespace orv::core {

// Appends the spellings of `secret` and of its percent-decoded form when it
// differs: each as written, its four JSON-escaped forms (every character past
// "~" as a \u escape or only what JSON must escape, in either case of hex
// digits) and its base64 and base64url texts without padding. Nothing for a
// text of fewer than kMinSecretChars characters or "none" (no secrets).
void add_secret_spellings(std::string_view secret, std::vector<std::string>& spellings);

// Base64 without its padding (which says nothing), in the standard alphabet
// or the URL-safe one.
std::string unpadded_base64(std::string_view bytes, bool url_safe);

}  // namespace orv::core
