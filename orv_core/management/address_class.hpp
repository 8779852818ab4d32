#pragma once
// Which client addresses the geolocation look-up never sends out: private,
// loopback and multicast ones, with the ranges of the netaddr library the
// service was built against (its is_private, is_loopback, is_multicast).
#include <string_view>

namespace orv::management {

// True for an IPv4 or IPv6 address in one of those ranges. A text that is
// not an address in the forms netaddr accepts (IPv4 as inet_aton reads it,
// IPv6 as inet_pton does; no prefix length, no zone) is not classified:
// false.
bool is_not_public(std::string_view address);

}  // namespace orv::management
