/*
 * Computes MD5 and SHA-1 digests through OpenSSL's EVP interface and returns them as lower-case
 * hex. The one-shot functions build a Context, feed it all the bytes once and finish it. Md5 keeps
 * a Context inside its Impl, so the bytes can arrive in chunks before hex() finishes the digest.
 * Setting up, finishing and freeing a context run inside a TlsSection, but hashing the bytes does
 * not.
 */
#include "orv_core/core/text/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "orv_core/core/tls/fork_gate.hpp"

namespace orv::core {

namespace {

// Each byte becomes two characters, high nibble first: 0xA7 gives "a7", so a 16-byte MD5 digest
// becomes 32 characters.
std::string hex_text(const unsigned char* digest, unsigned int size) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0F]);
    }
    return out;
}

// A digest's context. Setting it up and freeing it take locks of the
// library (the algorithm's fetch, its engine table): both run in a TLS
// section, the hashing of the bytes outside.
class Context {
public:
    Context(const EVP_MD* md, const char* name) {
        TlsSection section;
        ctx_ = EVP_MD_CTX_new();
        // The context is freed here before throwing, because a constructor that throws gets no
        // destructor call.
        if (!ctx_ || !md || EVP_DigestInit_ex(ctx_, md, nullptr) != 1) {
            EVP_MD_CTX_free(ctx_);
            throw std::runtime_error(std::string(name) + " is not available");
        }
    }
    ~Context() {
        TlsSection section;
        EVP_MD_CTX_free(ctx_);
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    void update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        // The library sets `size` to the digest's length: 16 bytes for MD5, 20 for SHA-1.
        TlsSection section;
        EVP_DigestFinal_ex(ctx_, digest, &size);
        return hex_text(digest, size);
    }

private:
    EVP_MD_CTX* ctx_ = nullptr;
};

std::string hex_digest(std::string_view bytes, const EVP_MD* md, const char* name) {
    Context context(md, name);
    context.update(bytes);
    return context.hex();
}

}  // namespace

std::string md5_hex(std::string_view bytes) { return hex_digest(bytes, EVP_md5(), "MD5"); }
std::string sha1_hex(std::string_view bytes) { return hex_digest(bytes, EVP_sha1(), "SHA-1"); }

struct Md5::Impl {
    // The Context is built with the Impl, so Md5's constructor throws when MD5 cannot be set up.
    Context context{EVP_md5(), "MD5"};
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {}

Md5::~Md5() = default;

void Md5::update(std::string_view bytes) { impl_->context.update(bytes); }

std::string Md5::hex() { return impl_->context.hex(); }

}  // namespace orv::core
