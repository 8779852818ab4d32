#pragma once
// Message digests as lower-case hexadecimal text (OpenSSL).
#include <string>
#include <string_view>

namespace orv::core {

std::string md5_hex(std::string_view bytes);
std::string sha1_hex(std::string_view bytes);

}  // namespace orv::core
