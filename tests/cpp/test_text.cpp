#include <gtest/gtest.h>
#include <malloc.h>
#include <pybind11/embed.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <type_traits>
#include <utility>

#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/text/secrets.hpp"
#include "orv_core/core/text/text.hpp"
#include "orv_core/core/text/url.hpp"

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

// The password of a configured proxy, P@ss/wörd"x, and a license key with a
// blank and a "+", each in the spellings that URL encoders, JSON writers and
// an echoed Basic authorization header give them.
TEST(Secrets, EverySpellingOfAKnownSecretIsMasked) {
    add_url_credentials("http://svc-user:P%40ss%2Fw%C3%B6rd%22x@proxy.test:3128");
    add_known_secret("Lic Key+42/x");
    const std::pair<const char*, const char*> cases[] = {
        {"every byte: %50%40%73%73%2F%77%C3%B6%72%64%22%78 end", "every byte: *** end"},
        {"lower hex: %50%40%73%73%2f%77%c3%b6%72%64%22%78 end", "lower hex: *** end"},
        {"partly: P%40ss%2fw%c3%b6rd%22x, P%40ss/w%C3%B6rd%22x end", "partly: ***, *** end"},
        {"form body: key=Lic+Key%2B42%2Fx&id=1", "form body: key=***&id=1"},
        {"path: /a/Lic%20Key+42/x/b", "path: /a/***/b"},
        {"query: ?k=svc-user%3AP%2540ss%252Fw%25C3%25B6rd%2522x", "query: ?k=***"},
        {R"(json: {"password": "P@ss/w\u00f6rd\"x"})", R"(json: {"password": "***"})"},
        {R"(json: {"password": "P@ss/w\u00F6rd\"x"})", R"(json: {"password": "***"})"},
        {"json: {\"password\": \"P@ss/w\u00f6rd\\\"x\"}", R"(json: {"password": "***"})"},
        {"Proxy-Authorization: Basic c3ZjLXVzZXI6UEBzcy93w7ZyZCJ4\r\n", "Proxy-Authorization: Basic ***\r\n"},
        {"no secret: %50%40%73%73, Lic Key, P@ss/w", "no secret: %50%40%73%73, Lic Key, P@ss/w"},
    };
    for (auto [text, shown] : cases) EXPECT_EQ(masked(text), shown) << text;
}

// The spellings other JSON encoders write (PHP's "\/" by default, any
// character as a \u escape in either case, a surrogate pair for one past
// U+FFFF) and the Basic credentials of any user whose password is a known
// secret, the geolocation token say.
TEST(Secrets, EveryJsonSpellingAndBasicCredentialsAreMasked) {
    add_url_credentials("http://px-user:pr%2Fx%2Fy-9@px.test:3128");
    add_known_secret("Secret-AB12");
    add_known_secret("Emoji\U0001F600Key-1");
    add_known_secret("Tk-geo-7731");
    add_known_secret("q\"t\\e-Secret");
    const std::pair<const char*, const char*> cases[] = {
        {R"({"proxy":"http:\/\/px-user:pr\/x\/y-9@px.test:3128"})", R"({"proxy":"http:\/\/***@px.test:3128"})"},
        {R"({"password":"pr\/x\/y-9","k":1})", R"({"password":"***","k":1})"},
        {R"(proxy http://px-user:pr\/x\/y-9@px.test:3128 refused)", R"(proxy http://***@px.test:3128 refused)"},
        {R"(key "Secret-\u0041B12", "Secret-\u0041\u0042\u0031\u0032")", R"(key "***", "***")"},
        {R"(all "\u0053\u0065\u0063\u0072\u0065\u0074\u002d\u0041\u0042\u0031\u0032")", R"(all "***")"},
        {R"(mixed with percent: Secret-\u0041%42%312)", "mixed with percent: ***"},
        {R"("Emoji\uD83D\ude00Key-1" "Emoji\ud83d\uDE00Key-1" "Emoji\uD83D\uDE00Key-1")", R"("***" "***" "***")"},
        {"\"Emoji\U0001F600Key-1\"", R"("***")"},
        {R"("q\"t\\e-Secret" "q\u0022t\u005Ce-Secret" "q\"t\u005ce-Secret")", R"("***" "***" "***")"},
        {"Authorization: Basic YWI/Pz86VGstZ2VvLTc3MzE=\r\n", "Authorization: Basic ***\r\n"},
        {R"({"Authorization":"Basic YWI\/Pz86VGstZ2VvLTc3MzE="})", R"({"Authorization":"Basic ***"})"},
        {"{'authorization': 'basic  YWJjOlRrLWdlby03NzMx'}", "{'authorization': 'basic  ***'}"},
        {"BASIC Z2VvOlRrLWdlby03NzMx, Basic b3BzOkVtb2pp8J+YgEtleS0x", "BASIC ***, Basic ***"},
    };
    for (auto [text, shown] : cases) EXPECT_EQ(masked(text), shown) << text;
}

// The spellings that stayed readable: the scheme of a Basic header in any
// case, after a tab, folded over lines, percent- or form-encoded; a secret as
// the base64 or base64url text of itself; percent-encoded twice; JSON's "\/"
// percent-encoded in turn. Beside them, near spellings of nothing known.
TEST(Secrets, TheSpellingsOfOtherEncodersAreMasked) {
    add_known_secret("Sk>?~Rot-8812");  // base64 "U2s+P35Sb3QtODgxMg", base64url "U2s-P35Sb3QtODgxMg"
    add_url_credentials("http://relay-user:Rl%2Fpw-552@relay.test:3128");
    // "u:Sk>?~Rot-8812" is "dTpTaz4/flJvdC04ODEy", "any:Sk>?~Rot-8812" "YW55OlNrPj9+Um90LTg4MTI=".
    const std::pair<const char*, const char*> cases[] = {
        {"bAsIc dTpTaz4/flJvdC04ODEy, bASIC YW55OlNrPj9+Um90LTg4MTI=", "bAsIc ***, bASIC ***"},
        {"Authorization: Basic\tdTpTaz4/flJvdC04ODEy\r\n", "Authorization: Basic\t***\r\n"},
        {"Authorization: Basic\r\n dTpTaz4/flJvdC04ODEy\r\nHost: h", "Authorization: Basic\r\n ***\r\nHost: h"},
        {"Authorization: Basic dTpTaz4/\r\n\tflJvdC04ODEy\r\nHost: h", "Authorization: Basic ***\r\nHost: h"},
        {R"({"h":"Basic\tdTpTaz4\/flJvdC04ODEy"} {"h":"Basic\r\n dTpTaz4\/\r\n flJvdC04ODEy"})",
         R"({"h":"Basic\t***"} {"h":"Basic\r\n ***"})"},
        {"h=Authorization%3A%20Basic%20dTpTaz4%2FflJvdC04ODEy&x=1", "h=Authorization%3A%20Basic%20***&x=1"},
        {"a=Basic+YW55OlNrPj9%2BUm90LTg4MTI%3D&b=2", "a=Basic+***&b=2"},
        {"q=Basic%2520YW55OlNrPj9%252BUm90LTg4MTI%253D", "q=Basic%2520***"},
        // Credentials run into a URL's scheme: the URL is still one.
        {"bAsIc dTpTaz4/flJvdC04ODEyhttps://u:pw@h.test/", "bAsIc ***://***@h.test/"},
        {"token U2s+P35Sb3QtODgxMg== or U2s-P35Sb3QtODgxMg", "token ***== or ***"},
        {"relay cmVsYXktdXNlcjpSbC9wdy01NTI= pw UmwvcHctNTUy", "relay ***= pw ***"},
        {"q=Sk%253E%253F~Rot-8812&p=Rl%252fpw-552", "q=***&p=***"},
        {"body=%7B%22pw%22%3A%22Rl%5C%2Fpw-552%22%7D", "body=%7B%22pw%22%3A%22***%22%7D"},
        {"body=%257B%2522pw%2522%253A%2522Rl%255C%252Fpw-552%2522%257D", "body=%257B%2522pw%2522%253A%2522***%2522%257D"},
        {R"(pw Rl\%2Fpw-552 and Rl%5C/pw-552 and Rl%5c%2fpw-552)", "pw *** and *** and ***"},
        // Near spellings of nothing known stay as they are.
        {"bAsIc dXNlcjpwYXNz, Basic\r\nHost: h, Basic\tYWJj, Basic+dXNl", nullptr},
        {"Basic dTpTaz4/ flJvdC04ODEy, Basic dTpTaz4/\r\nflJvdC04ODEy", nullptr},
        {"100%2525 done, %255C%252F, %5C%2F, U2s+P35Sb3QtODgx, Rl%252Fpw-55", nullptr},
    };
    for (auto [text, shown] : cases) EXPECT_EQ(masked(text), shown ? shown : text) << text;
}

// Secrets that hold a backslash before a letter JSON reads as an escape,
// percent-encoded as URL encoders and browsers write them: the backslash of
// "%5C" is only a backslash there. Beside them, near spellings of nothing
// known, which stay as they are.
TEST(Secrets, BackslashesPercentEncodedAreOnlyBackslashes) {
    add_known_secret("ab\\ncd-Key9");
    add_known_secret("pa\\/ss9QW");
    add_known_secret("Key9\\u0041bc");
    const std::pair<const char*, const char*> cases[] = {
        {"q=ab%5Cncd-Key9&x=1, ab%5cncd-Key9, ab%255Cncd-Key9", "q=***&x=1, ***, ***"},
        {"p=pa%5C/ss9QW p=pa%5C%2Fss9QW p=pa%5c%2fss9QW", "p=*** p=*** p=***"},
        {"k=Key9%5Cu0041bc, Key9%5Cu%30041bc", "k=***, ***"},
        // A backslash as it is, beside an escape elsewhere in the secret.
        {R"(ab\ncd%2DKey9 and pa\%2Fss9QW)", "*** and ***"},
        // After a JSON escape the decoded reading has read otherwise.
        {R"({"a": "\"", "q": "ab%5Cncd-Key9"})", R"({"a": "\"", "q": "***"})"},
        // The spellings masked before stay masked.
        {R"({"s": "ab\\ncd-Key9", "t": "pa\\\/ss9QW"} ab%5C%5Cncd-Key9 Key9\\u0041bc)",
         R"({"s": "***", "t": "***"} *** ***)"},
        // Near spellings of nothing known.
        {"ab%5Cncd-Key8, ab\ncd-Key9, ab%0Acd-Key9, pa%2Fss9QW, Key9Abc, Key9%5Cu0042bc", nullptr},
    };
    for (auto [text, shown] : cases) EXPECT_EQ(masked(text), shown ? shown : text) << text;
}

// Secrets whose backslash a URL client percent-encoded while leaving the
// characters after it as they were, which a JSON writer then escaped: the
// "%5C" is only a backslash, the JSON escape beside it a character. Beside
// them, the spellings masked before and near spellings of nothing known.
TEST(Secrets, PercentEncodedBackslashesBesideJsonEscapes) {
    add_known_secret("Key9\\\u4e2dx-Q7");
    add_known_secret("Tok\\\u00e9n-77Q");
    add_known_secret("Sm\\\U0001F600le-K3");
    const std::pair<const char*, const char*> cases[] = {
        // The issue's spellings, then other cases of hex digits, the escape
        // encoded twice, the URL in a JSON text, and a surrogate pair.
        {R"(id=Key9%5C\u4e2dx-Q7&t=Tok%5C\u00e9n-77Q)", "id=***&t=***"},
        {R"(Key9%5c\u4E2Dx-Q7 Tok%255C\u00E9n-77Q Tok%5C\u00e9n%2D77Q)", "*** *** ***"},
        {R"({"uri": "/login?k=Key9%5C\u4e2dx-Q7", "n": "caf\u00e9"})", R"({"uri": "/login?k=***", "n": "caf\u00e9"})"},
        {R"(s=Sm%5C\ud83d\ude00le-K3 s=Sm%5C\uD83D\uDE00le-K3)", "s=*** s=***"},
        // The spellings masked before stay masked.
        {"Key9\\\u4e2dx-Q7 Key9%5C\u4e2dx-Q7 Key9%5C%E4%B8%ADx-Q7 " R"(Key9\\\u4e2dx-Q7 Key9%5C\\u4e2dx-Q7)",
         "*** *** *** *** ***"},
        // Near spellings of nothing known.
        {R"(Key9%5C\u4e2dx-Q8, Key9\u4e2dx-Q7, Key9%5C\u4e2ex-Q7, Tok%5C\u00e8n-77Q)", nullptr},
        {R"(Tok%5Cu00e9n-77Q, Tok%5C%5Cu00e9n-77Q, Sm%5C\ud83dle-K3, %5C\u00e9 \u00e9%5C)", nullptr},
    };
    for (auto [text, shown] : cases) EXPECT_EQ(masked(text), shown ? shown : text) << text;
}

// The bytes the allocator has handed out and not had back.
size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// A set of known secrets apart from the process's own.
TEST(KnownSecrets, ReplacedMatchersAreFreedAndTheSpellingsKeepTheirBound) {
    if (std::getenv("ORV_SANITIZED")) GTEST_SKIP() << "the sanitizers' allocator counts otherwise";
    std::mt19937 rng(11);
    auto token = [&] {
        static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
        std::string t;
        for (int i = 0; i < 24; ++i) t += alphabet[rng() % 64];
        return t;
    };
    // 200 tokens one after another: all of them are kept, and what they hold
    // is one matcher (some 3 MB) beside their spellings, not 200 of them
    // (some 300 MB).
    const size_t before = heap_in_use();
    KnownSecrets secrets;
    std::vector<std::string> tokens;
    for (int i = 0; i < 200; ++i) {
        tokens.push_back(token());
        secrets.add_known_secret(tokens.back());
    }
    const size_t held = secrets.held_bytes();
    EXPECT_LT(heap_in_use() - before, 8u << 20);
    EXPECT_LT(held, 8u << 20);
    for (const std::string& t : {tokens.front(), tokens.back()})
        EXPECT_EQ(secrets.masked_head("k=" + t, 2 + t.size(), true), "k=***");
    // Registered again: nothing new is held.
    secrets.add_known_secret(tokens.front());
    EXPECT_EQ(secrets.held_bytes(), held);
}

// The least recently registered secrets go first once the spellings pass
// their bound: a token rotated at every look-up, beside an access key that
// each look-up registers again.
TEST(KnownSecrets, TheLeastRecentlyRegisteredAreForgottenFirst) {
    KnownSecrets secrets(4096);
    auto shown = [&](const std::string& t) { return secrets.masked_head(t, t.size(), true); };
    secrets.add_known_secret("Access-Key-0f3e9a");
    size_t most = 0;
    for (int i = 0; i < 1000; ++i) {
        secrets.add_known_secret("Access-Key-0f3e9a");
        secrets.add_known_secret("rotated-token-" + std::to_string(100000 + i));
        most = std::max(most, secrets.held_bytes());
    }
    EXPECT_LT(most, 4 << 20);
    EXPECT_EQ(shown("Access-Key-0f3e9a rotated-token-100999 rotated-token-100990"), "*** *** ***");
    EXPECT_EQ(shown("rotated-token-100000"), "rotated-token-100000");
    // A secret whose spellings alone pass the bound is still masked: it is
    // kept alone, the others forgotten for it.
    const std::string long_secret(2000, 'x');
    secrets.add_known_secret(long_secret);
    EXPECT_EQ(shown(long_secret), "***");
    EXPECT_EQ(shown("Access-Key-0f3e9a"), "Access-Key-0f3e9a");
}

// Masking in other threads while a thread registers: each reads a whole
// matcher, old or new, none is freed under it (the sanitizers watch), and
// what was replaced is gone when its registration returns.
TEST(KnownSecrets, MaskingGoesOnWhileSecretsAreRegistered) {
    KnownSecrets secrets(8192);
    secrets.add_known_secret("Kept-Secret-4471");
    const std::string text = "a=Kept-Secret-4471&b=%4Bept-Secret-4471&c=" + std::string(500, 'z');
    const std::string shown = "a=***&b=***&c=" + std::string(500, 'z');
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0}, masked_count{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t)
        readers.emplace_back([&] {
            while (!done.load()) {
                if (secrets.masked_head(text, text.size(), true) != shown) ++wrong;
                ++masked_count;
            }
        });
    size_t most = 0;
    for (int i = 0; i < 100; ++i) {
        secrets.add_known_secret("Kept-Secret-4471");
        secrets.add_known_secret("Other-Secret-" + std::to_string(1000 + i));
        most = std::max(most, secrets.held_bytes());
    }
    while (masked_count.load() < 1000) std::this_thread::yield();
    done = true;
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LT(most, 4u << 20);  // one matcher of 8 KiB of spellings
}

// What holds no known secret is left as it is, however much it looks like a
// spelling: every kind of the service's ordinary messages among them.
TEST(Secrets, OrdinaryMessagesAreUnchanged) {
    add_known_secret("Secret-AB12");
    add_known_secret("Tk-geo-7731");
    const char* texts[] = {
        "Request 4f1c2e7a-93b1-4c55-8d0e-1a2b3c4d5e6f (shop.example.com) received from Quelvar WAF",
        "Request data from https://api.example.net/qw-api/get_dyn_wl: <Response [200]>",
        "File /etc/nginx/qwaf/conf/global/db/wl.db has been updated",
        "GeoIP request for 203.0.113.7 (NL) has been processed successfully (ID: 77)",
        "An error occurred while extracting args from request r1: Incorrect padding",
        R"(ML: data not in JSON format: {"args": "aWQ9MSZxPXRlc3Q=", "path": "C:\\temp\\x", "re": "\\d+\\s*"})",
        R"(answer {"url":"https:\/\/h.test\/a\/b","name":"caf\u00e9 \ud83d\ude00 \u0041","bad":"\uZZZZ \ud800 \"})",
        "Basic authentication failed for Basic realm=\"waf\"; Authorization: Basic dXNlcjpwYXNz",
        "Authorization: Basic \\/\\/\\/ and basic === and Basic",
        "Secret-AB1 Secret-AB13x Tk-geo-773 %53ecret-AB1 \\u0053ecret-AB1",
        "trailing backslash \\ and \\u00 and \\u004 and %4",
    };
    for (const char* t : texts) EXPECT_EQ(masked(t), t) << t;
}

// A spelling that the cut splits, written in \u escapes, is masked whole.
TEST(Secrets, AnEscapedSpellingTheCutSplitsIsMaskedWhole) {
    add_known_secret("Secret-AB12");
    const std::string escaped = R"(\u0053\u0065\u0063\u0072\u0065\u0074\u002d\u0041\u0042\u0031\u0032)";
    const std::string text = std::string(990, 'a') + escaped + std::string(500, 'b');
    EXPECT_EQ(shortened(text), std::string(990, 'a') + "***... (1556 characters)");
    EXPECT_EQ(shortened(pystr(text)), std::string(990, 'a') + "***... (1556 characters)");
}

TEST(Secrets, OverlappingSecretsAreMaskedWithoutATail) {
    add_known_secret("Ovl-abcdef1");
    add_known_secret("abcdef1-ghij2");
    EXPECT_EQ(masked("id Ovl-abcdef1-ghij2 end"), "id *** end");
    EXPECT_EQ(masked("id Ovl-abcdef1Ovl-abcdef1 end"), "id *** end");
}

// A secret or a URL's user information that the cut splits is masked whole,
// in a text held in C++ and in one the interpreter holds (all ASCII or not).
TEST(Secrets, TheShorteningMasksBeforeItCuts) {
    const std::string secret = "Cut-Secret-0123456789-xyz";  // 25 characters
    add_known_secret(secret);
    std::string e_acute;
    for (int i = 0; i < 985; ++i) e_acute += "\u00e9";
    struct Case {
        std::string text, shown;
    };
    const Case cases[] = {
        {std::string(985, 'a') + secret + std::string(500, 'b'), std::string(985, 'a') + "***... (1510 characters)"},
        {e_acute + secret + std::string(500, 'b'), e_acute + "***... (1510 characters)"},
        {std::string(990, 'a') + "%43%75%74-Secret-0123456789-xyz" + std::string(500, 'b'),
         std::string(990, 'a') + "***... (1521 characters)"},
        {std::string(990, 'a') + " http://u:a-password@h/x" + std::string(500, 'b'),
         std::string(990, 'a') + " http://***... (1514 characters)"},
        {e_acute + " http://u:a-password@h/x" + std::string(500, 'b'), e_acute + " http://***... (1509 characters)"},
        // An ordinary long URL is cut as it is.
        {std::string(990, 'a') + " http://h.test/" + std::string(1500, 'p'),
         std::string(990, 'a') + " http://h.... (2505 characters)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shortened(c.text), c.shown) << c.text.substr(0, 1100);
        EXPECT_EQ(shortened(pystr(c.text)), c.shown) << c.text.substr(0, 1100);
    }
}
