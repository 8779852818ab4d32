// The limits a peer's text must pass before the interpreter parses it, the
// JSON check that builds nothing, and the range of time limits.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cmath>
#include <limits>
#include <string>

#include "orv_core/core/interp/bounded_parse.hpp"
#include "orv_core/core/json_check.hpp"
#include "orv_core/core/parse_limits.hpp"
#include "orv_core/core/time_limit.hpp"

namespace py = pybind11;
using namespace orv::core;

namespace {

constexpr ParseLimits kWide{1 << 20, 100, 1 << 20};

std::string refusal(std::string_view text, Syntax syntax, ParseLimits limits) {
    return parse_refusal(text, syntax, limits).value_or("");
}

// What the interpreter builds of a text: its expression nodes (literal
// evaluation) or its values and member names (JSON).
size_t built(const std::string& text, Syntax syntax) {
    py::dict scope;
    scope["text"] = py::str(text);
    const char* count =
        syntax == Syntax::Literal
            ? "import ast\n"
              "n = sum(isinstance(x, ast.expr) for x in ast.walk(ast.parse(text, mode='eval')))\n"
            : "import json\n"
              "def walk(v):\n"
              "    if isinstance(v, dict): return 1 + sum(1 + walk(x) for x in v.values())\n"
              "    if isinstance(v, list): return 1 + sum(walk(x) for x in v)\n"
              "    return 1\n"
              "n = walk(json.loads(text))\n";
    py::exec(count, scope);
    return scope["n"].cast<size_t>();
}

}  // namespace

TEST(ParseLimits, LengthNestingAndItems) {
    const ParseLimits small{16, 2, 3};
    EXPECT_EQ(refusal("[1, 2, 3]", Syntax::Literal, small), "the answer holds more than 3 items");
    EXPECT_EQ(refusal("[1, 2]", Syntax::Literal, small), "");  // the list and its two items
    EXPECT_EQ(refusal("[[[]]]", Syntax::Json, small), "the answer nests deeper than 2 levels");
    EXPECT_EQ(refusal("[[]] [[]]", Syntax::Json, small), "the answer holds more than 3 items");  // depth is per path
    EXPECT_EQ(refusal(std::string(17, ' '), Syntax::Json, small), "the answer is longer than 16 bytes");
    EXPECT_EQ(refusal("]]]][", Syntax::Literal, small), "");  // stray closers open nothing
    EXPECT_EQ(parse_refusal("'a'", Syntax::Literal, {2, 1, 1}, "the list"), "the list is longer than 2 bytes");
}

// Whatever the interpreter's tokenizer reads as code, the scan counts: texts
// and comments hide nothing from it, and nothing leaks out of a text.
TEST(ParseLimits, NeverCountsFewerItemsThanTheParserBuilds) {
    const std::string literal_texts[] = {
        "[0, 0, -1, +2, ~3, 1e5, 1_000, 0x1f, 2j, 1+2j, None, True, ...]",
        "{'a': 'b', \"c\": ('d',), 'e': {1, 2}}",
        "['it\\'s', \"say \\\"x\\\"\", '\\\\', r'\\'', 'x']",
        "['''a ' '' \" ''', \"\"\"b \"\" ' \"\"\", 0, 0]",
        "# a comment with a quote ' and a bracket [\n[0, 0, 0]",
        "[0, # ' not a text\n 0, 0]",
        "[0, \\\n 0, 0]",
        "('a' 'b', b'c' rb'd', 0)",
        "f'{[0, 0, 0, 0, 0]}'",
        "[rf'{0}{0}{0}', Rb'x']",
        "[[[[0]]], {'k': [{'k': 0}]}]",
    };
    for (const auto& text : literal_texts) {
        const size_t nodes = built(text, Syntax::Literal);
        EXPECT_NE(refusal(text, Syntax::Literal, {1 << 20, 100, nodes - 1}), "") << text;
    }
    const std::string json_texts[] = {
        R"({"a": [1, -2, 3.5e-3, true, false, null, NaN, -Infinity], "b\"]": {"c": "}"}})",
        R"([[], {}, [[]], "\\", "\u005d"])",
    };
    for (const auto& text : json_texts) {
        const size_t values = built(text, Syntax::Json);
        EXPECT_NE(refusal(text, Syntax::Json, {1 << 20, 100, values - 1}), "") << text;
        EXPECT_EQ(refusal(text, Syntax::Json, {1 << 20, 100, values}), "") << text;
    }
}

TEST(ParseLimits, BoundedParsesRefuseBeforeParsing) {
    EXPECT_THROW(interp::literal_eval_within("[" + std::string(100, '[') + std::string(100, ']') + "]",
                                             ParseLimits{1 << 20, 50, 1 << 20}),
                 TextRefused);
    EXPECT_THROW(interp::json_loads_within("[1,2,3]", ParseLimits{1 << 20, 5, 3}), TextRefused);
    py::object ok = interp::literal_eval_within("{'status': 'none'}", kWide);
    EXPECT_EQ(py::str(ok).cast<std::string>(), "{'status': 'none'}");
    try {
        interp::literal_eval_within("[1", kWide);
        FAIL() << "a malformed text is the interpreter's to refuse";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_SyntaxError));
    }
}

TEST(JsonCheck, AnyValueWithoutBuildingIt) {
    for (const char* text : {"{}", "[1, {\"a\": null}]", " 42 ", "\"x\"", "NaN", "-Infinity", "[1e5, -0.5]"})
        EXPECT_NO_THROW(check_json_text(text)) << text;
    struct Case {
        const char* text;
        const char* where;
    };
    const Case bad[] = {
        {"", "line 1 column 1 (char 0)"},
        {"{\"a\": tru}", "line 1 column 7 (char 6)"},
        {"[1,\n 2,\n x]", "line 3 column 2 (char 9)"},
        {"[\"\xc3\xa9\", x]", "line 1 column 7 (char 6)"},  // characters, not bytes
        {"{} {}", "line 1 column 4 (char 3)"},
    };
    for (const auto& c : bad) {
        try {
            check_json_text(c.text);
            ADD_FAILURE() << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("the text is not valid JSON: ") + c.where) << c.text;
        }
    }
}

TEST(TimeLimit, ClampedOrRefusedBeforeConversion) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    EXPECT_EQ(clamp_time_limit(inf, 0), kMaxTimeLimit);
    EXPECT_EQ(clamp_time_limit(1e16, 0), kMaxTimeLimit);
    EXPECT_EQ(clamp_time_limit(-3, 0), 0);
    EXPECT_EQ(clamp_time_limit(nan, 7), 7);
    EXPECT_EQ(clamp_time_limit(2.5, 0), 2.5);
    EXPECT_EQ(checked_time_limit(inf, "t"), kMaxTimeLimit);
    EXPECT_THROW(checked_time_limit(nan, "t"), std::invalid_argument);
    EXPECT_THROW(checked_time_limit(-1, "t"), std::invalid_argument);
    EXPECT_EQ(time_limit_duration(inf), std::chrono::seconds(1000000));
    EXPECT_EQ(time_limit_duration(nan), std::chrono::steady_clock::duration::zero());
}
