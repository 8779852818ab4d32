// Every regular expression of request normalization, translated to PCRE2,
// against the interpreter's `re` on the characters where PCRE2's defaults and
// the interpreter differ: information separators, NEL, NBSP, superscript and
// non-Latin digits, dotted and dotless i under ignore-case, and their kin.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "orv_core/core/regex/regex.hpp"
#include "orv_core/core/text/text.hpp"
#include "orv_core/normalization/patterns.hpp"
#include "regex_oracle.hpp"

using namespace orv;
namespace py = pybind11;
using orv::normalization::patterns::Pattern;
namespace pt = orv::normalization::patterns;

namespace {

// Gathers the sixteen single patterns and every entry of each white-list group, so the tests below
// cover them all with one loop.
std::vector<Pattern> all_patterns() {
    std::vector<Pattern> out = {pt::kOverlong,      pt::kSpaceRun,      pt::kDataUriTrigger, pt::kDataUri,
                                pt::kDataUriPayload, pt::kB64CallTrigger, pt::kB64Call,       pt::kB64CallPayload,
                                pt::kPercentU,      pt::kCodePoint,     pt::kCyrillic,       pt::kBackslashRun,
                                pt::kEscapeLetter,  pt::kBlankItem,     pt::kBoundary,       pt::kCrLfPiece};
    for (const auto& p : pt::kWlUri) out.push_back(p);
    for (const auto& p : pt::kWlArgs) out.push_back(p);
    for (const auto& p : pt::kWlBody) out.push_back(p);
    for (const auto& p : pt::kWlReferer) out.push_back(p);
    for (const auto& p : pt::kWlCookie) out.push_back(p);
    for (const auto& p : pt::kWlOtherHeaders) out.push_back(p);
    return out;
}

// Subjects each pattern is meant to meet (at least one match per pattern).
const char* const kPool[] = {
    "%C0%AF%c0%ae%C0%A5x",
    "a \t\n b\r\n",
    "data:text/html;base64,PHNjcmlwdD4=",
    "x=DATA + : text/html; base64 , PHN2Zz4= y",
    "data:\ntext/html;base64,QUJD",
    "base64_decode('ZWNobyAxOw==')",
    "base64_decode( + \"c3lz+\" + )",
    "%u0041 %U00e9 u+00000041 U+0000abcd",
    "\\\\\\n \\q \\b \\Z",
    "",
    " ",
    "-",
    "-\n",
    "Content-Type: multipart/form-data; boundary=xyz",
    "content-type :multipart/form-data;boundary=\"q\"",
    "\r\n",
    "\r\n\n",
    "/.well-known/acme-challenge/abc-1/",
    "/img/a.min.css",
    "/a/b_c/d",
    "id=42.x=1",
    "https://a.example/b/c?x=1&y",
    "k=a.b@c.d",
    "fbclid=a-b-c",
    "p=+7 (495) 123-45-67",
    "content-disposition: form-data; name=\"f\" a@b.c",
    "https://a.b/.well-known/acme-challenge/x",
    "https://a.b/c/d/",
    "sess=abc=1",
    "bitrix_sm_x=a.b@c-d.e",
    "__utma=1.2 (x)|y/z",
    "ymex=1.a.2#3.b.4",
    "tmr_lvid=1|2",
    "x-id: 1.2=3",
    "if-modified-since: Sat, 29 Oct 1994 19:43:31 GMT",
    "from: a(at)b.c",
    "content-type: multipart/form-data; boundary=a-b",
    "content-disposition: form-data; name=\"a[]\"; filename=\"x(1).png\"",
    "from: a@b.c",
    "origin: https: //a.b",
    "if-range: \"a-b\"",
    "x-real-ip: 1.2.3.4",
    "x-forwarded-for: 1.2.3.4",
    "y-browser-experiments: 1,2;3",
    "if-none-match: \"abc\"",
    "\u0434\u043e\u043c",
};

// Characters to put in place of each character of a subject.
const char32_t kSpecial[] = {0x1C, 0x1D, 0x1E, 0x1F, 0x85, 0xA0, 0x2028, 0x3000, 0x200B, 0xB2, 0x2460,
                             0x663, 0x96B, 0xFF11, 0xBD, 0x130, 0x131, 0x17F, 0x212A, 0x434, 0xD800, '0',
                             'I', '_', '\n'};

// Works on code points, so a multi-byte character is replaced as a whole. A subject of n code
// points yields n × 25 variants, one for each position and each entry of `kSpecial`. The empty
// subject yields none.
std::vector<std::string> variants(const std::string& subject) {
    std::u32string u = core::to_u32(subject);
    std::vector<std::string> out;
    for (size_t i = 0; i < u.size(); ++i) {
        for (char32_t c : kSpecial) {
            std::u32string v = u;
            v[i] = c;
            out.push_back(core::to_utf8(v));
        }
    }
    return out;
}

// Uses `re.match`, which is anchored at the start of the subject. The reference form is used when
// one is given, otherwise the pattern's own text, with the flags translated for Python.
bool python_match(const Pattern& p, const std::string& subject) {
    py::object re = py::module_::import("re");
    std::string text(p.reference.empty() ? p.text : p.reference);
    return !re.attr("match")(core::pystr(text), core::pystr(subject), orv::test::python_flags(p.flags)).is_none();
}

}  // namespace

TEST(NormalizationPatterns, AgreeWithTheInterpreterOnSpecialCharacters) {
    for (const Pattern& p : all_patterns()) {
        SCOPED_TRACE(std::string(p.name));
        // Our matcher compiles the PCRE2 text, while Python runs the reference form where one
        // exists. Agreement therefore also proves that any rewrite of the pattern is faithful.
        core::Regex ours(p.text, p.flags);
        std::string reference(p.reference.empty() ? p.text : p.reference);
        size_t met = 0;
        for (const char* base : kPool) {
            // A pool subject counts for a pattern only if Python finds a non-empty match in it.
            // `met` then proves that each pattern was exercised at least once.
            std::vector<orv::test::Found> found = orv::test::python_finditer(reference, p.flags, base);
            bool meets = std::any_of(found.begin(), found.end(),
                                     [](const auto& f) { return f.whole.second > f.whole.first; });
            if (!meets) continue;
            ++met;
            std::vector<std::string> subjects = variants(base);
            subjects.push_back(base);
            for (const std::string& s : subjects) {
                // Every variant and the base subject must give the same list of matches as
                // Python's finditer. Patterns flagged for linear time also have their anchored
                // match compared.
                ASSERT_EQ(orv::test::ours_finditer(ours, s), orv::test::python_finditer(reference, p.flags, s))
                    << "subject " << s;
                if (p.flags & core::kLinearTime) ASSERT_EQ(ours.match(s), python_match(p, s)) << "subject " << s;
            }
        }
        EXPECT_GT(met, 0u) << "no subject of the pool meets this pattern";
    }
}

TEST(NormalizationPatterns, BoundaryAndBlankItemOnWhiteSpaceClasses) {
    // "\S{1,70}" stops at NEL and the information separators, which PCRE2's
    // own "\s" does not count as white space.
    core::Regex boundary(pt::kBoundary.text, pt::kBoundary.flags);
    // NEL, NBSP, the ideographic space and the information separators must all end the boundary,
    // leaving group 1 as "ab".
    for (const char* sep : {"\x1c", "\x1f", "\xc2\x85", "\xc2\xa0", "\xe3\x80\x80"}) {
        std::string h = std::string("Content-Type: multipart/form-data; boundary=ab") + sep + "cd";
        auto m = boundary.search_at(h);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->group(h, 1), "ab") << sep;
    }
    core::Regex blank(pt::kBlankItem.text, pt::kBlankItem.flags);
    // A blank item made only of separators, NEL and a space is removed entirely, while "-\n" keeps
    // its newline.
    EXPECT_EQ(blank.sub("", "\x1c\xc2\x85 "), "");
    EXPECT_EQ(blank.sub("", "-\n"), "\n");
}

TEST(NormalizationPatterns, BaseDecodeCallRewriteFindsTheSameCalls) {
    // Written as first quoted, a long run of "+" that no quote closes costs
    // the search time quadratic in the run (seconds for 60000 characters);
    // the possessive rewrite gives the same matches in one pass.
    core::Regex written(pt::kB64Call.reference, pt::kB64Call.flags);
    core::Regex rewritten(pt::kB64Call.text, pt::kB64Call.flags);
    for (std::string s : std::vector<std::string>{"base64_decode('ab++ +')", "base64_decode(\"ab== \")", "base64_decode('ab+'+')",
                          "base64_decode('a'b')", "x base64_decode ( 'QQ==' + ') y base64_decode('x')",
                          "base64_decode('" + std::string(2000, '+') + ")", "base64_decode('+ +'+)"})
        EXPECT_EQ(rewritten.findall(s), written.findall(s)) << s;
    // On a run of 60000 "+" with no closing quote, the rewritten form must find nothing. The
    // reference form is not run on this input.
    EXPECT_TRUE(rewritten.findall("base64_decode('" + std::string(60000, '+') + ")").empty());
}

TEST(NormalizationPatterns, LinearWhiteListAgreesOnEveryShortValue) {
    // The two white-list patterns whose repetitions share runs, on every
    // value over a small alphabet up to a length, against the interpreter.
    struct Case {
        const Pattern& pattern;
        std::string prefix;
        std::string alphabet;
        size_t max_len;
    };
    const Case cases[] = {
        {pt::kWlBody[1], "a=", "1 +-()x", 6},
        {pt::kWlOtherHeaders[1], "If-Modified-Since: a,1", "a1 :", 8},
    };
    py::object re = py::module_::import("re");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern.name));
        core::Regex ours(c.pattern.text, c.pattern.flags);
        // Here Python compiles the same text as ours, not the reference form, so both matchers
        // decide exactly the same pattern.
        py::object theirs = re.attr("compile")(std::string(c.pattern.text), orv::test::python_flags(c.pattern.flags));
        py::object match = theirs.attr("match");
        // `level` holds every string of the current length over the alphabet. The first case tries
        // 7 + 49 + … + 7^6 = 137256 subjects and the second 4 + … + 4^8 = 87380.
        std::vector<std::string> level = {""};
        size_t agreed = 0;
        for (size_t len = 1; len <= c.max_len; ++len) {
            std::vector<std::string> next;
            for (const std::string& s : level)
                for (char ch : c.alphabet) next.push_back(s + ch);
            for (const std::string& s : next) {
                std::string subject = c.prefix + s;
                bool py_match = !match(subject).is_none();
                ASSERT_EQ(ours.match(subject), py_match) << subject;
                // Counting Python's matches makes the test fail if the alphabet never produces a
                // matching value, since then agreement would prove nothing.
                agreed += py_match;
            }
            level = std::move(next);
        }
        EXPECT_GT(agreed, 0u);
    }
}
