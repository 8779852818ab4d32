#include "orv_core/management/address_class.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace orv::management {

namespace {

struct V4Range {
    std::uint32_t first, last;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr V4Range cidr(std::uint32_t base, unsigned bits) {
    return {base, base | (bits == 0 ? 0xFFFFFFFFu : (0xFFFFFFFFu >> bits))};
}

// is_private: the private-use, shared, special-purpose, benchmarking and
// administratively scoped multicast blocks, and link-local.
constexpr std::array<V4Range, 8> kV4Private = {{
    cidr(v4(10, 0, 0, 0), 8),
    cidr(v4(100, 64, 0, 0), 10),
    cidr(v4(172, 16, 0, 0), 12),
    cidr(v4(192, 0, 0, 0), 24),
    cidr(v4(192, 168, 0, 0), 16),
    cidr(v4(198, 18, 0, 0), 15),
    {v4(239, 0, 0, 0), v4(239, 255, 255, 255)},
    cidr(v4(169, 254, 0, 0), 16),
}};
constexpr V4Range kV4Loopback = cidr(v4(127, 0, 0, 0), 8);
constexpr V4Range kV4Multicast = cidr(v4(224, 0, 0, 0), 4);

bool in(V4Range r, std::uint32_t a) { return a >= r.first && a <= r.last; }

bool v4_not_public(std::uint32_t a) {
    for (V4Range r : kV4Private)
        if (in(r, a)) return true;
    return in(kV4Loopback, a) || in(kV4Multicast, a);
}

// Prefix test on the first `bits` bits (bits <= 16).
bool v6_prefix(const unsigned char* a, std::uint16_t prefix, unsigned bits) {
    std::uint16_t head = static_cast<std::uint16_t>((a[0] << 8) | a[1]);
    std::uint16_t mask = static_cast<std::uint16_t>(0xFFFF << (16 - bits));
    return (head & mask) == prefix;
}

bool v6_not_public(const unsigned char* a) {
    // is_private: unique local fc00::/7, site local fec0::/10, link-local fe80::/10.
    if (v6_prefix(a, 0xFC00, 7) || v6_prefix(a, 0xFEC0, 10) || v6_prefix(a, 0xFE80, 10)) return true;
    // is_loopback: ::1 alone.
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(a, loopback, 16) == 0) return true;
    // is_multicast: ff00::/8.
    return a[0] == 0xFF;
}

}  // namespace

bool is_not_public(std::string_view address) {
    // The C parsers read up to a NUL; the interpreter refuses a text holding one.
    if (address.empty() || address.find('\0') != std::string_view::npos) return false;
    if (address.find('/') != std::string_view::npos) return false;
    const std::string text(address);
    in_addr a4{};
    if (inet_aton(text.c_str(), &a4) != 0) return v4_not_public(ntohl(a4.s_addr));
    in6_addr a6{};
    if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) return v6_not_public(a6.s6_addr);
    return false;
}

}  // namespace orv::management
