#pragma once
// Digests shared by the subsystems.
#include <string>
#include <string_view>

namespace orv::core {

// Lower-case hex MD5 of the bytes.
std::string md5_hex(std::string_view bytes);

}  // namespace orv::core
