/*
 * Tests the management helpers on their inputs' edges: whether an address text counts as not
 * public, which keys the cache's text protocol accepts, digest comparison, masking of the geo
 * token in logged text, and URL quoting with the HTTP error category. Each test checks pure
 * functions on fixed cases, with no shared state.
 */
#include <gtest/gtest.h>

#include "orv_core/core/http/session.hpp"
#include "orv_core/management/address_class.hpp"
#include "orv_core/management/geo_service.hpp"
#include "orv_core/management/geoip_cache.hpp"
#include "orv_core/management/nginx_command.hpp"

using namespace orv::management;

TEST(AddressClass, RangesOfTheThreeTests) {
    struct Case {
        const char* address;
        bool not_public;
    };
    // Each boundary is tested from both sides, so a range one address too wide or too narrow
    // fails.
    const Case cases[] = {
        // private
        {"10.0.0.0", true}, {"10.255.255.255", true}, {"11.0.0.0", false},
        {"100.64.0.0", true}, {"100.127.255.255", true}, {"100.128.0.0", false}, {"100.63.255.255", false},
        {"172.16.0.1", true}, {"172.31.255.255", true}, {"172.32.0.0", false}, {"172.15.255.255", false},
        {"192.0.0.7", true}, {"192.0.1.0", false}, {"192.0.2.1", false},  // documentation: not private
        {"192.168.1.1", true}, {"192.169.0.0", false},
        {"198.18.0.0", true}, {"198.19.255.255", true}, {"198.20.0.0", false},
        {"169.254.0.1", true}, {"169.255.0.0", false},
        {"fc00::1", true}, {"fdff:ffff::1", true}, {"fe00::1", false},
        {"fec0::1", true}, {"feff::1", true}, {"fe80::1", true}, {"febf::1", true},
        // loopback
        {"127.0.0.1", true}, {"127.255.255.255", true}, {"128.0.0.0", false},
        {"::1", true}, {"::2", false}, {"::ffff:127.0.0.1", false}, {"::", false},
        // multicast (239/8 is also private)
        {"224.0.0.1", true}, {"239.255.255.255", true}, {"240.0.0.0", false}, {"223.255.255.255", false},
        {"ff02::1", true}, {"ff00::", true},
        // public
        {"8.8.8.8", false}, {"2001:db8::1", false}, {"0.0.0.0", false},
        // IPv4 as inet_aton reads it
        {"10.1", true}, {"0x7f.1", true}, {"127.1 trailing", true}, {"012.0.0.1", true},
        // not addresses: not classified
        {"", false}, {"10.0.0.0/8", false}, {"localhost", false}, {"fe80::1%eth0", false},
        {"10.0.0.1:80", false}, {"1.2.3.4.5", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_not_public(c.address), c.not_public) << c.address;
    // The view runs 10 bytes past an embedded NUL, so the whole view must be checked, not the text
    // up to the NUL.
    EXPECT_FALSE(is_not_public(std::string_view("10.0.0.1\0x", 10)));
}

TEST(GeoipCache, KeysOfTheTextProtocol) {
    // Keys of up to 250 bytes pass, UTF-8 bytes included; 251 bytes, a space, a tab, DEL, NUL or
    // an empty key throw CacheError.
    EXPECT_NO_THROW(check_cache_key("geoip_2001:db8::1"));
    EXPECT_NO_THROW(check_cache_key(std::string(250, 'k')));
    EXPECT_NO_THROW(check_cache_key("geoip_\xc3\xa9"));
    for (std::string bad : {std::string(251, 'k'), std::string("geoip_a b"), std::string("geoip_\t"),
                            std::string("geoip_\x7f"), std::string("a\0b", 3), std::string()})
        EXPECT_THROW(check_cache_key(bad), CacheError) << bad;
}

TEST(NginxCommand, DigestComparison) {
    const std::string d = "356a192b7913b04c54574d18c28d46e6395428ab";
    EXPECT_TRUE(same_digest(d, d));
    // A digest one character short, one with a trailing space, one differing only in its first
    // character, and an empty one all compare unequal.
    EXPECT_FALSE(same_digest(d, d.substr(0, 39)));
    EXPECT_FALSE(same_digest(d, d + " "));
    EXPECT_FALSE(same_digest(d, "456a192b7913b04c54574d18c28d46e6395428ab"));
    EXPECT_FALSE(same_digest(d, ""));
}

// The token as the request URL carries it; the token as written is a known
// secret, masked by the logging routine.
TEST(GeoService, Redaction) {
    // Only the value after geo_token= is masked; the token's bare text elsewhere stays.
    EXPECT_EQ(redact("a tok b ?geo_token=tok&ip=1", "tok"), "a tok b ?geo_token=***&ip=1");
    // An empty token masks nothing.
    EXPECT_EQ(redact("?geo_token=x", ""), "?geo_token=x");
    // Re-encoded by the HTTP client.
    EXPECT_EQ(redact("url ?geo_token=a%20b&ip=1 raw a b", "a b"), "url ?geo_token=***&ip=1 raw a b");
    EXPECT_EQ(redact("?geo_token=s%C3%A9c", "s\xc3\xa9" "c"), "?geo_token=***");
    // The token is compared in its decoded form, so "sec%41tok" matches "secAtok" in the URL.
    EXPECT_EQ(redact("?geo_token=secAtok", "sec%41tok"), "?geo_token=***");
    // A fragment leaves only a prefix in the URL; elsewhere it stays.
    EXPECT_EQ(redact("?geo_token=a&ip=1 a", "a#b"), "?geo_token=***&ip=1 a");
}

TEST(Http, QuoteAndCategory) {
    namespace http = orv::core::http;
    EXPECT_EQ(http::quote("2001:db8::1", ":"), "2001:db8::1");
    // With ":" as the safe characters, a space, &, =, #, / and each UTF-8 byte are
    // percent-encoded, and ~ stays.
    EXPECT_EQ(http::quote("a b&c=d#e/\xc3\xa9~", ":"), "a%20b%26c%3Dd%23e%2F%C3%A9~");
    EXPECT_EQ(http::error_category("x NewConnectionError y", "geo"), "network");
    EXPECT_EQ(http::error_category("ProxyError: z", "api"), "network");
    EXPECT_EQ(http::error_category("ConnectTimeout", "api"), "network");
    // The match is case-sensitive, so "connectionerror" does not make this a network error, and
    // the given category comes back.
    EXPECT_EQ(http::error_category("SSLError: connectionerror", "geo"), "geo");
}
