#pragma once
// Bytes -> text in the three UTF-8 decoding modes, with well-formedness as
// the Unicode Standard defines it (no overlong forms, no surrogates, nothing
// above U+10FFFF). Texts are held as UTF-8; a decoded text is always
// well-formed.
#include <optional>
#include <string>
#include <string_view>

namespace orv::normalization {

// Any ill-formed sequence makes the decoding fail.
std::optional<std::string> utf8_decode_strict(std::string_view bytes);

// Every maximal ill-formed subsequence is removed; decoding resumes at the
// first byte that cannot continue it (E2 82 E2 82 AC gives U+20AC).
std::string utf8_decode_dropping(std::string_view bytes);
// The same in the bytes' own storage (a decoded zone of megabytes is not
// copied).
std::string utf8_decode_dropping_in_place(std::string&& bytes);

// Every maximal ill-formed subsequence becomes one U+FFFD (E2 82 gives one,
// C0 AF two, F0 80 80 three).
std::string utf8_decode_replacing(std::string_view bytes);

}  // namespace orv::normalization
