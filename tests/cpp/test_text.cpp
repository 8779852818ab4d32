#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/log.hpp"
#include "orv_core/core/text.hpp"
#include "orv_core/core/url.hpp"

using namespace orv::core;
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
    auto parts = split_ws(U"\u00a0 a\u0085b  c ");
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[1], U"b");
    EXPECT_EQ(strip_chars(U";;x;y;", U";"), U"x;y");
}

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
