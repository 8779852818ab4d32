/*
 * Computes an MD5 digest with OpenSSL's one-shot EVP_Digest and writes it as lower-case hex, two
 * characters per byte, high nibble first; a failed digest throws.
 */
#include "orv_core/core/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace orv::core {

std::string md5_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 is not available");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0F]);
    }
    return out;
}

}  // namespace orv::core
