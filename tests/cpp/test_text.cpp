#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/log.hpp"
#include "orv_core/core/secrets.hpp"
#include "orv_core/core/text.hpp"
#include "orv_core/core/url.hpp"

using namespace orv::core;
using namespace std::string_view_literals;
namespace py = pybind11;

TEST(Text, Utf8RoundTripKeepsLoneSurrogates) {
    std::u32string t = {U'a', 0xD800, U'\u00e9', 0x1F600};
    EXPECT_EQ(to_u32(to_utf8(t)), t);
    EXPECT_EQ(to_u32("\xff" "a"), (std::u32string{0xFFFD, U'a'}));
}

TEST(Text, WhiteSpaceAndDigitsFollowTheInterpreter) {
    for (char32_t c : {0x1C, 0x1F, 0x85, 0xA0, 0x2028, 0x3000}) EXPECT_TRUE(is_space(c)) << c;
    for (char32_t c : {0x200B, 0xFEFF, 0x180E}) EXPECT_FALSE(is_space(c)) << c;
    EXPECT_TRUE(is_digits(U"\u00b2\u0663\u2460"));  // superscript, Arabic-Indic, circled
    EXPECT_FALSE(is_digits(U"\u00bd"));              // a fraction
    EXPECT_FALSE(is_digits(U""));
    EXPECT_FALSE(is_digits(U"\U00011F50"));  // Kawi digit: newer than the interpreter's Unicode 14
    EXPECT_FALSE(is_decimal_char(0x1E4F0));
    EXPECT_TRUE(is_decimal_char(0x0663));
    EXPECT_FALSE(is_decimal_char(0x00B2));
}

TEST(Text, SplitAndStrip) {
    auto parts = split_ws(U"\u00a0 a\u0085b  c "sv);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[1], U"b");
    EXPECT_EQ(strip_chars(U";;x;y;"sv, U";"), U"x;y");
}

// Helpers that return views into their text take no text that dies with the
// call: the compiler refuses `split_ws(to_u32(line))`, whose words would be
// read from freed memory.
template <class Text, class = void>
struct Splits : std::false_type {};
template <class Text>
struct Splits<Text, std::void_t<decltype(split_ws(std::declval<Text>()))>> : std::true_type {};
template <class Text, class = void>
struct Strips : std::false_type {};
template <class Text>
struct Strips<Text, std::void_t<decltype(strip(std::declval<Text>())), decltype(strip_chars(std::declval<Text>(), U";"sv))>>
    : std::true_type {};
static_assert(!Splits<std::u32string>::value && !Strips<std::u32string>::value);
static_assert(Splits<std::u32string&>::value && Strips<std::u32string&>::value);
static_assert(Splits<std::u32string_view>::value && Strips<std::u32string_view>::value);
static_assert(Splits<std::string>::value);  // the UTF-8 form returns its own words

// Every code point, lone surrogates included, against the interpreter's re
// and str.lower().
TEST(Text, WordCharactersAndLowerCaseFollowTheInterpreter) {
    std::u32string all;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) all.push_back(c);
    py::str text = pystr(to_utf8(all));
    std::u32string words = to_u32(utf8(py::module_::import("re").attr("sub")(R"(\W)", " ", text)));
    std::u32string ours;
    for (char32_t c : all) ours.push_back(is_word_char(c) ? c : U' ');
    EXPECT_TRUE(ours == words);
    EXPECT_TRUE(lower(all) == to_u32(utf8(text.attr("lower")())));
    // The final sigma depends on its neighbours.
    for (std::u32string t : {U"\u03a3", U"A\u03a3", U"A\u03a3b", U"A\u03a3'", U"A'\u03a3", U" \u02b0\u03a3",
                             U"\u03a3\u03a3 a\u03a3.", U"A\u0301\u03a3\u0301", U"\u0130\u03a3"}) {
        py::str p = pystr(to_utf8(t));
        EXPECT_EQ(to_utf8(lower(t)), utf8(p.attr("lower")())) << to_utf8(t);
    }
}

TEST(Log, FmtFillsPlaceholdersInOrder) {
    EXPECT_EQ(fmt("a {} b {} c {}", {"1", "2"}), "a 1 b 2 c {}");
}

TEST(Url, UserInformationIsMaskedUpToTheLastAtBeforeTheHost) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://u:secret@px:8080", "http://***@px:8080"},
        {"http://u:pa/ss@px:8080", "http://***@px:8080"},            // "/" in the password
        {"http://u:p?a#s@px:8080/x?q=1", "http://***@px:8080/x?q=1"},  // "?" and "#" before the path
        {"https://u@h/p", "https://***@h/p"},
        {"https://a:b@c@proxy.test/path?x=@y", "https://***@proxy.test/path?x=@y"},
        {"http://proxy.test/p@th", "http://***@th"},                 // a path's "@" reads as a password's
        {"http://h/x?to=a@b", "http://h/x?to=a@b"},                  // "@" in the query stays
        {"https://h/geoip/v3?geo_token=t@k&ip=1", "https://h/geoip/v3?geo_token=t@k&ip=1"},
        {"http://h:80/p", "http://h:80/p"},
        {"no url @ here", "no url @ here"},
    };
    for (auto [url, shown] : cases) EXPECT_EQ(url::mask_user_info(url), shown) << url;
}

TEST(Url, EveryUrlOfATextIsMasked) {
    EXPECT_EQ(url::mask_user_info_in_text("from http://a:b@h/x: ConnectionError (at http://c:d/e@p:1)\n"
                                          "proxies {'http': 'http://u:p@q:3'} mail a@b ://x@y"),
              "from http://***@h/x: ConnectionError (at http://***@p:1)\n"
              "proxies {'http': 'http://***@q:3'} mail a@b ://x@y");
    EXPECT_EQ(url::mask_user_info_in_text("nothing to hide"), "nothing to hide");
}

// A URL ends at the first character no URL holds: an "@" after it belongs to
// the text, not to a password.
TEST(Url, AUrlEndsWhereNoUrlCanGoOn) {
    const std::pair<const char*, const char*> cases[] = {
        {"<x xmlns=\"http://schemas.example/a\"><m>aaaaa@bbb.com</m></x>",
         "<x xmlns=\"http://schemas.example/a\"><m>aaaaa@bbb.com</m></x>"},
        {"'http://h/a','b@c'", "'http://h/a','b@c'"},
        {"<http://h/a>b@c", "<http://h/a>b@c"},
        {"http://h/a\\b@c http://h/a^b@c http://h/a`b@c", "http://h/a\\b@c http://h/a^b@c http://h/a`b@c"},
        {"http://h/a{b@c} http://h/a|b@c", "http://h/a{b@c} http://h/a|b@c"},
        {"http://h/a\x01b@c http://h/a\x7f" "b@c", "http://h/a\x01b@c http://h/a\x7f" "b@c"},
        {"http://h/a\u00a0b@c http://h/a\u2028b@c http://h/a\u0085b@c",
         "http://h/a\u00a0b@c http://h/a\u2028b@c http://h/a\u0085b@c"},
        // What a URL may hold goes on: user information is still masked.
        {"(http://u:p@h/\u00e9?q=1#f) \"http://v:w@h\"", "(http://***@h/\u00e9?q=1#f) \"http://***@h\""},
    };
    for (auto [text, shown] : cases) EXPECT_EQ(url::mask_user_info_in_text(text), shown) << text;
}

TEST(Url, ConfiguredUrlsAreSplitAtTheLastAt) {
    struct Case {
        const char* url;
        const char* address;
        const char* user_info;
        const char* user;
        const char* password;
        bool has_password;
    };
    const Case cases[] = {
        {"http://proxy.test:3128", "http://proxy.test:3128", "", "", "", false},
        {"http://u:se@cret#tail@proxy.invalid:3128/", "http://proxy.invalid:3128", "u:se@cret#tail", "u",
         "se@cret#tail", true},
        {"http://user:pa/ss?x@proxy.example:3128/", "http://proxy.example:3128", "user:pa/ss?x", "user", "pa/ss?x",
         true},
        {"https://a%40b:p%3Aq:r@[::1]:8443", "https://[::1]:8443", "a%40b:p%3Aq:r", "a@b", "p:q:r", true},
        {"u@p.test:1", "p.test:1", "u", "u", "", false},
    };
    for (const Case& c : cases) {
        url::SplitUrl r = url::split_configured_url(c.url);
        EXPECT_EQ(r.address, c.address) << c.url;
        EXPECT_EQ(r.credentials.user_info, c.user_info) << c.url;
        EXPECT_EQ(r.credentials.user, c.user) << c.url;
        EXPECT_EQ(r.credentials.password, c.password) << c.url;
        EXPECT_EQ(r.credentials.has_password, c.has_password) << c.url;
    }
}

TEST(Text, PeerTextsAreShortenedToAThousandCharactersAndTheirLength) {
    EXPECT_EQ(shortened(std::string(1000, 'a')), std::string(1000, 'a'));
    EXPECT_EQ(shortened(std::string(1001, 'a')), std::string(1000, 'a') + "... (1001 characters)");
    std::string e_acute;  // 1,000 two-byte characters are no longer than 1,000
    for (int i = 0; i < 1000; ++i) e_acute += "\u00e9";
    EXPECT_EQ(shortened(e_acute), e_acute);
    EXPECT_EQ(shortened(e_acute + "\U0001F600"), e_acute + "... (1001 characters)");
    EXPECT_EQ(shortened("abcdef", 3), "abc... (6 characters)");
}

// The secrets are this test binary's for good: names no other test uses.
TEST(Secrets, KnownSecretsAreMaskedWhereverTheyAppear) {
    add_known_secret("Acc-Key-7c1e");
    add_known_secret("Geo%2DTok9");  // and its decoded form
    add_known_secret("abc");         // too short: an ordinary word
    add_known_secret("none");
    add_url_credentials("http://user:pa/ss?x@proxy.example:3128/");
    add_url_credentials("http://user:?secret2@host/");
    add_url_credentials("http://ops:s%40fe@p2.test:1");
    const std::pair<const char*, const char*> cases[] = {
        {"key Acc-Key-7c1e, token Geo-Tok9 or Geo%2DTok9", "key ***, token *** or ***"},
        {"System proxy server: http://user:pa/ss?x@proxy.example:3128/", "System proxy server: http://***@proxy.example:3128/"},
        {"Failed to resolve 'user' for url: http://user/?secret2@host/qw-api/x", "Failed to resolve 'user' for url: http://***@host/qw-api/x"},
        {"proxy ops:s@fe and ops:s%40fe, password s@fe", "proxy *** and ***, password ***"},
        {"abc none user", "abc none user"},
    };
    for (auto [text, shown] : cases) EXPECT_EQ(masked(text), shown) << text;
}
