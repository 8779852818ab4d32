#pragma once
// The base64 test, the interpreter's lenient decoding and the encoding.
#include <stdexcept>
#include <string>
#include <string_view>

namespace orv::core {

// True when `text` (UTF-8) is exactly the padded standard base64 form of some
// byte string and not a run of digits with at most two "=".
bool is_base64(std::string_view text);

// Base64 that the lenient decoder refuses; what() is the interpreter's text.
struct Base64Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The interpreter's non-validating base64 decoding: bytes outside the
// alphabet are skipped, a pad that completes a group ends the data, a stray
// "=" is skipped. Throws Base64Error when the data characters do not end on
// a complete group.
std::string b64decode_lenient(std::string_view bytes);

// The value of a character of the standard base64 alphabet; -1 for any other.
int b64_value(char ch);

// Standard base64 encoding with "=" padding.
std::string b64encode(std::string_view bytes);

}  // namespace orv::core
