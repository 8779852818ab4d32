// The PCRE2 translation point, checked against the interpreter's own `re` on
// the same patterns and subjects (the embedded interpreter of main.cpp).
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/regex/regex.hpp"
#include "orv_core/core/text/text.hpp"
#include "regex_oracle.hpp"

using namespace orv::core;
using orv::test::python_finditer;
using orv::test::ours_finditer;

namespace {

// A match's texts are views into its subject: a subject that dies with the
// call is refused by the compiler.
template <class Subject, class = void>
struct ReadsMatch : std::false_type {};
template <class Subject>
struct ReadsMatch<Subject, std::void_t<decltype(std::declval<const Regex::Match&>().text(std::declval<Subject>())),
                                       decltype(std::declval<const Regex::Match&>().group(std::declval<Subject>(), 0))>>
    : std::true_type {};
static_assert(!ReadsMatch<std::string>::value);
static_assert(ReadsMatch<const std::string&>::value && ReadsMatch<std::string_view>::value);

// Characters on which PCRE2's defaults and the interpreter differ, and their
// neighbours: information separators, NEL, NBSP and other spaces, the
// zero-width space (not a space), superscript, circled and non-Latin digits,
// a fraction, the dotted and dotless i, long s, Kelvin sign, the Greek forms
// the interpreter folds together, a Cyrillic letter and a lone surrogate.
const char32_t kRegexSpecial[] = {0x09, 0x0B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x85, 0xA0, 0x1680, 0x2007,
                             0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0x200B, 0xFEFF, 0x180E, 0xB2,
                             0x2460, 0x663, 0x96B, 0xFF10, 0xBD, 0x216B, 'i', 'I', 0x130, 0x131,
                             's', 0x17F, 'k', 0x212A, 0x390, 0x1FD3, 0xFB05, 0xFB06, 0x434, '_',
                             0xE9, 0xD800, 0xDFFF, '\n', '-', '0', 'a'};

std::string special_subject() {
    std::u32string s;
    for (char32_t c : kRegexSpecial) {
        s += c;
        s += U'x';
    }
    return to_utf8(s);
}

void expect_same(const std::string& pattern, uint32_t flags, const std::string& subject) {
    SCOPED_TRACE("pattern " + pattern + " flags " + std::to_string(flags));
    EXPECT_EQ(ours_finditer(pattern, flags, subject), python_finditer(pattern, flags, subject));
}

}  // namespace

TEST(Regex, ClassEscapesAgreeWithTheInterpreterOnEveryCodePoint) {
    // One subject holding every code point (surrogates included) once.
    std::u32string all;
    for (char32_t c = 1; c <= 0x10FFFF; ++c) all += c;
    std::string subject = to_utf8(all);
    for (const char* p : {R"(\s+)", R"(\S+)", R"(\w+)", R"(\W+)", R"(\d+)", R"(\D+)", R"(.+)",
                          R"(\b)", R"([^\s\d]+)", R"([\S\d]+)", R"([\W\d])", R"([^\W\d])"})
        expect_same(p, 0, subject);
}

TEST(Regex, SpecialCharactersAgreeWithTheInterpreter) {
    std::string subject = special_subject();
    for (const char* p : {R"(\s)", R"(\S)", R"(\d)", R"(\D)", R"(\w)", R"(\W)", R"([\s\d])",
                          R"([^\S])", R"([\S\d])", R"([^\W\d])", R"([\w\-])", R"(.)", R"(\b)",
                          R"(\B)", R"(\s+)", R"(^(\s*|-)$)", R"([\u0400-\u04FF])"})
        expect_same(p, 0, subject);
    for (const char* p : {"i", "I", "[h-j]", "[^i]", "s", "[a-z]+", "k", "\u0390", "\ufb06", "x{,2}"})
        expect_same(p, kIgnoreCase, subject);
}

TEST(Regex, SyntaxOfTheInterpreter) {
    struct Case {
        const char* pattern;
        uint32_t flags;
        std::string subject;
    };
    const Case cases[] = {
        {"a{,2}", 0, "aaaaa"},
        {"a{2,}", 0, "a aa aaa"},
        {"a{,}", 0, "aaa"},
        {"a{", 0, "a{"},
        {"a{x}", 0, "a{x}"},
        {"a{}", 0, "a{}"},
        {"{1,2", 0, "{1,2"},
        {"a$", 0, "a\n"},
        {"a$", 0, "a\n\n"},
        {"a\\Z", 0, "a\n"},
        {"^", kMultiline, "a\nb\n"},
        {"$", kMultiline, "a\nb\n"},
        {"(?m)^b$", 0, "a\nb\n"},
        {"(?s)a.b", 0, "a\nb"},
        {"a.b", 0, "a\nb"},
        {"(?P<x>a)(?P=x)", 0, "aa ab"},
        {"(a)\\1", 0, "aa ab"},
        {"\\x41\\u0042\\U00000043\\N{LATIN SMALL LETTER D}", 0, "ABCd"},
        {"\\101\\0", 0, std::string("A\0", 2)},
        {"[\\101-\\103]+", 0, "ABCD"},
        {"\\v\\a", 0, "\v\a"},
        {"[\\b]", 0, "\b"},
        {"x*", 0, "abxd"},
        {"(?i:A)b", 0, "ab aB Ab"},
        {"(?x) a b # comment\n c", 0, "abc"},
        {"[]a]", 0, "]a"},
        {"[^]a]", 0, "]ab"},
        {"[a-]", 0, "-a"},
        {"[[:alpha:]]", 0, "[:a]"},
        {"\\.\\-\\[\\]\\\"", 0, ".-[]\""},
        {"(?<=a)b|(?<!a)c", 0, "ab cb ac c"},
        {"(a)?(?(1)b|c)", 0, "ab c"},
    };
    for (const Case& c : cases) expect_same(c.pattern, c.flags, c.subject);
}

TEST(Regex, SubstitutionFollowsTheInterpreter) {
    struct Case {
        const char* pattern;
        const char* repl;
        const char* subject;
    };
    const Case cases[] = {
        {"x*", "-", "abxd"},
        {"%(u[\\dabcdef]{4})", "\\\\\\1", "%u0041 %U00e9 %u00zz"},
        {"(\\\\[AbBdDfnrsStvWzZ])", "\\\\\\1", "\\n \\q \\b"},
        {"(?P<k>\\w+)=(\\w*)", "\\g<2>=\\g<k>\\n", "a=1 b="},
        {"(a)|b", "[\\1]", "ab"},
        {"a", "\\-\\0101", "a"},
    };
    for (const Case& c : cases) {
        py::object re = py::module_::import("re");
        std::string theirs = utf8(re.attr("sub")(pystr(c.pattern), pystr(c.repl), pystr(c.subject)));
        EXPECT_EQ(Regex(c.pattern).sub(c.repl, c.subject), theirs) << c.pattern;
    }
    EXPECT_EQ(Regex("a").sub("b", "aaa", 2), "bba");
    EXPECT_EQ(Regex(",").split("a,b,,c"), (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(Regex("(-)|,").split("a-b,c"), (std::vector<std::string>{"a", "-", "b", "", "c"}));
}

TEST(Regex, RejectsWhatTheInterpreterRejects) {
    for (const char* p : {"\\q", "\\", "[a", "(?a)x", "\\x4", "\\u12", "[\\d-z]", "[z-a]", "\\ud800",
                          "\\N{NO SUCH NAME}"})
        EXPECT_THROW(Regex{p}, std::invalid_argument) << p;
    EXPECT_THROW(Regex("a").sub("\\q", "a"), std::invalid_argument);
    EXPECT_THROW(Regex("a").sub("\\2", "a"), std::invalid_argument);
}

TEST(Regex, SurrogatesDoNotStopMatching) {
    // A lone surrogate (as pystr carries it) is matched by "." and negated
    // classes and by nothing else, like the interpreter's.
    std::string s = to_utf8(std::u32string{U'a', 0xD800, U'b', U' ', 0xDC00});
    expect_same(".+", 0, s);
    expect_same("\\S+", 0, s);
    expect_same("\\w+", 0, s);
    expect_same("[^a]+", 0, s);
    EXPECT_EQ(Regex("\\s").sub("_", s), to_utf8(std::u32string{U'a', 0xD800, U'b', U'_', 0xDC00}));
}

TEST(Regex, LinearMatcherGivesTheSameAnswersWithoutBacktracking) {
    // Four runs of digits that may share a long run in many ways, failing at
    // the very end: the backtracking matcher gives up at its match limit, the
    // linear one answers at once.
    const char* p = "^[\\w\\[\\]\\-]{1,50}=[+]?\\d+[\\s+\\-]*(\\([\\d+]+\\))?([\\s+\\-]*\\d+[\\s+\\-]*){1,3}$";
    Regex backtracking(p, kIgnoreCase);
    Regex linear(p, kIgnoreCase | kLinearTime);
    std::string hostile = "a=" + std::string(748, '1') + "x";
    EXPECT_THROW(backtracking.match(hostile), RegexLimitError);
    EXPECT_FALSE(linear.match(hostile));
    for (std::string s : {"phone=+7 (495) 123-45-67", "a=1 2 3 4", "a=1 2 3 4 5", "a=12", "a=1",
                          "a=1-2\n", "a=1-2\n\n"})
        EXPECT_EQ(linear.match(s), backtracking.match(s)) << s;
    // The linear matcher treats surrogates as the backtracking one does.
    std::string sur = to_utf8(std::u32string{U'a', 0xD800});
    EXPECT_TRUE(Regex("^a.$", kLinearTime).match(sur));
    EXPECT_FALSE(Regex("^a\\w$", kLinearTime).match(sur));
    // Many states active at once: the DFA workspace grows until it decides.
    Regex wide("^(a?){700}b", kLinearTime);
    EXPECT_TRUE(wide.match(std::string(700, 'a') + "b"));
    EXPECT_FALSE(wide.match(std::string(700, 'a') + "c"));
}
