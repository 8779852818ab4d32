// The pieces of the replayed request: URL, cookies, header lines and the
// headers as they go on the wire.
#include <gtest/gtest.h>

#include <stdexcept>

#include "orv_core/core/text/digest.hpp"
#include "orv_core/openapi/replay_request.hpp"

using namespace orv::openapi;
using orv::core::md5_hex;

namespace {
// The digest segment that every replay URL in these tests sits under; base() repeats it so each
// expectation reads as base() plus the zone part.
const std::string kDigest = "d41d8cd98f00b204e9800998ecf8427e";
// Wraps replay_url with a default host and port, so most cases pass only the uri and args zones.
std::string url(std::string_view uri, std::string_view args, std::string_view host = "127.0.0.1", int port = 5102) {
    return replay_url(host, port, kDigest, uri, args);
}
// The expected prefix is scheme, host, port, then the digest as the first path segment; it adds no
// brackets, so the IPv6 case spells its URL out in full.
std::string base(std::string_view host = "127.0.0.1", int port = 5102) {
    return "http://" + std::string(host) + ":" + std::to_string(port) + "/" + kDigest;
}
}  // namespace

TEST(ReplayUrl, Md5OfUtf8) {
    EXPECT_EQ(md5_hex(""), kDigest);
    // The host text is hashed as its raw UTF-8 bytes, here with a two-byte character inside it.
    EXPECT_EQ(md5_hex("b\xc3\xbc" "cher.example"), "a5ab89749d75288bdff791b0ba3955d8");
}

TEST(ReplayUrl, ConcatenatesZonesAndAlwaysHasTheQueryMark) {
    EXPECT_EQ(url("/pets/1", "limit=5&tag=a"), base() + "/pets/1?limit=5&tag=a");
    // Even with both zones empty the URL ends in "?", so the query mark never depends on the args
    // zone.
    EXPECT_EQ(url("", ""), base() + "?");
    EXPECT_EQ(url("/p", ""), base() + "/p?");
    // An IPv6 host is put in brackets so its colons stay apart from the port.
    EXPECT_EQ(url("/p", "a=1", "::1", 8080), "http://[::1]:8080/" + kDigest + "/p?a=1");
}

TEST(ReplayUrl, ZoneTextCannotChangeTheStructure) {
    // The uri zone can add neither a query nor a fragment; the args zone no fragment.
    EXPECT_EQ(url("/p?admin=1#x", "a=1#frag"), base() + "/p%3Fadmin=1%23x?a=1%23frag");
    // Spaces, CR, LF and control bytes are percent-escaped, and so is each byte of a multibyte
    // character, in uppercase hex.
    EXPECT_EQ(url("/a b\r\n\x01", "q=a b&r=\xc3\xa9"), base() + "/a%20b%0D%0A%01?q=a%20b&r=%C3%A9");
    // Valid escapes stay; a lone percent sign is escaped itself.
    EXPECT_EQ(url("/%41%7B%zz%", "x=%2F%2"), base() + "/A%7B%25zz%25?x=%2F%252");
    // Characters a path or query may hold stay as they are.
    EXPECT_EQ(url("/a:b@c!$&'()*+,;=-._~/", "a=/?:@"), base() + "/a:b@c!$&'()*+,;=-._~/?a=/?:@");
}

// Dot segments are resolved below the digest: "/../../x" cannot climb above it and ends at base()
// + "/x".
TEST(ReplayUrl, DotSegmentsStayUnderTheDigest) {
    EXPECT_EQ(url("/a/../b", ""), base() + "/b?");
    EXPECT_EQ(url("/../../x", ""), base() + "/x?");
    // Percent-escaped dots in either case count as dot segments, and a trailing "." leaves the
    // final slash in place.
    EXPECT_EQ(url("/%2e%2E/x/./y/.", ""), base() + "/x/y/?");
    // Only the uri zone is resolved; "../x" in the args zone goes through as query text.
    EXPECT_EQ(url("/a/..", "../x"), base() + "/?../x");
    EXPECT_EQ(url("/..a/b..", ""), base() + "/..a/b..?");
}

TEST(Cookies, SplitAtSemicolonsEveryCookieKept) {
    CookieMap c;
    // The empty piece between ";;" is dropped, "b" without "=" gets no value, and "=c" gets an
    // empty name.
    add_cookies("a=1; b; =c;; a=2", c);
    // A name sent twice stays twice, in order: an array cookie is each of them.
    CookieMap expected = {{"a", "1"}, {"b", std::nullopt}, {"", "c"}, {"a", "2"}};
    EXPECT_EQ(c, expected);
    auto wire = wire_headers({}, c);
    ASSERT_EQ(wire.size(), 1u);
    // Cookies are joined back with "; " in stored order, so the repeated "a" is sent twice.
    EXPECT_EQ(wire[0].second, "a=1; b; =c; a=2");

    CookieMap d;
    // Blanks around a name and value are trimmed, and the value keeps every "=" after the first;
    // the piece holding a non-breaking space stays as a cookie with an empty name and no value.
    add_cookies(" t = x=y= ;\xc2\xa0 ;", d);  // a piece of blanks is not empty
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].second.value(), "x=y=");
    EXPECT_EQ(d[1].first, "");
    EXPECT_FALSE(d[1].second.has_value());
}

TEST(HeaderLines, NameBeforeTheFirstColon) {
    HeaderMap h;
    // Lines without a colon and the blank line are skipped, a later X-Time replaces the earlier
    // one, and the value is trimmed.
    add_header_lines("Host: a.example:8080\r\nX-Time: 12:30:00\r\nno colon\r\n\r\nX-Time:  1 \r\n", h);
    HeaderMap expected = {{"Host", "a.example:8080"}, {"X-Time", "1"}};
    EXPECT_EQ(h, expected);
}

// For the first text only the line before the blank line is kept; the second, spelled differently,
// is read on past it to X-After.
TEST(HeaderLines, MultipartHeadersEndAtTheFirstBlankLine) {
    HeaderMap cut;
    add_header_lines("CONTENT-TYPE:Multipart/Form-Data; boundary=x\r\n\r\nX-After: 1", cut);
    EXPECT_EQ(cut.size(), 1u);
    HeaderMap kept;
    add_header_lines("Content-Type: multipart/form-data; boundary=x\r\n\r\nX-After: 1", kept);
    EXPECT_EQ(kept.size(), 2u);
}

TEST(WireHeaders, CaseInsensitiveMergeAndFramingLeftToTheClient) {
    // Names merge ignoring case: the later spelling and value take the first one's place, and
    // Content-Length, Transfer-Encoding, Connection, Expect and Host are dropped.
    HeaderMap h = {{"user-agent", "zone"}, {"Content-Length", "999"}, {"Transfer-Encoding", "chunked"},
                   {"connection", "close"}, {"Expect", "100-continue"}, {"HOST", "evil"},
                   {"Accept", "*/*"},       {"User-Agent", "ua"}};
    orv::core::http::Pairs expected = {{"User-Agent", "ua"}, {"Accept", "*/*"}};
    EXPECT_EQ(wire_headers(h, {}), expected);
}

TEST(WireHeaders, CookieMapBecomesTheCookieHeader) {
    HeaderMap h = {{"cookie", "from=zone"}, {"X", "1"}};
    // A non-empty cookie map replaces the zone's own cookie header and goes out last as "Cookie";
    // with an empty map the zone's header is sent as it came.
    CookieMap c = {{"a", "2"}, {"b", std::nullopt}, {"", "c"}};
    orv::core::http::Pairs expected = {{"X", "1"}, {"Cookie", "a=2; b; =c"}};
    EXPECT_EQ(wire_headers(h, c), expected);
    orv::core::http::Pairs zone_cookie = {{"cookie", "from=zone"}, {"X", "1"}};
    EXPECT_EQ(wire_headers(h, {}), zone_cookie);
}

// A CR, LF or NUL in any header or cookie name or value, or an empty header name, throws instead
// of being escaped.
TEST(WireHeaders, FramingBreakersFailTheRequest) {
    EXPECT_THROW(wire_headers({{"X-A", "b\nInjected: c"}}, {}), std::invalid_argument);
    EXPECT_THROW(wire_headers({{"X-A", "b\rc"}}, {}), std::invalid_argument);
    EXPECT_THROW(wire_headers({{"X-A", std::string("b\0c", 3)}}, {}), std::invalid_argument);
    EXPECT_THROW(wire_headers({{"X\nA", "b"}}, {}), std::invalid_argument);
    EXPECT_THROW(wire_headers({{"", "b"}}, {}), std::invalid_argument);
    EXPECT_THROW(wire_headers({}, {{"a", "1\r\nX: y"}}), std::invalid_argument);
    EXPECT_THROW(wire_headers({}, {{"a\n", std::nullopt}}), std::invalid_argument);
    // A framing header is dropped before it is checked: it never reaches the wire.
    EXPECT_NO_THROW(wire_headers({{"Host", "a\r\nb"}}, {}));
}

TEST(Method, OnlyTokensStandInTheRequestLine) {
    EXPECT_TRUE(is_method_token("GET"));
    EXPECT_TRUE(is_method_token("PROPFIND"));
    EXPECT_TRUE(is_method_token("get"));
    EXPECT_FALSE(is_method_token(""));
    // A whole request line placed in the method fails on its spaces and CR LF.
    EXPECT_FALSE(is_method_token("GET /x HTTP/1.1\r\nHost: y\r\n\r\nGET"));
    EXPECT_FALSE(is_method_token("G T"));
    // Non-ASCII bytes are not token characters, while lowercase letters are.
    EXPECT_FALSE(is_method_token("G\xc3\xa9T"));
}
