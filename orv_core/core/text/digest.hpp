#pragma once
// Message digests as lower-case hexadecimal text (OpenSSL).
#include <memory>
#include <string>
#include <string_view>

namespace orv::core {

std::string md5_hex(std::string_view bytes);
std::string sha1_hex(std::string_view bytes);

// An MD5 digest fed piece by piece (a file read in chunks). Throws
// std::runtime_error when OpenSSL offers no MD5.
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    void update(std::string_view bytes);
    // The digest as lower-case hex; ends the digest.
    std::string hex();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv::core
