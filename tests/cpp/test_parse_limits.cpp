// The limits a peer's text must pass before the interpreter parses it, the
// JSON check that builds nothing, and the range of time limits.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "orv_core/core/bounds/answer_limits.hpp"
#include "orv_core/core/bounds/json_check.hpp"
#include "orv_core/core/bounds/parse_limits.hpp"
#include "orv_core/core/interp/bounded_parse.hpp"
#include "orv_core/core/settings/time_limit.hpp"

namespace py = pybind11;
using namespace orv::core;

namespace {

constexpr ParseLimits kWide{1 << 20, 100, 1 << 20};

std::string refusal(std::string_view text, Syntax syntax, ParseLimits limits) {
    return parse_refusal(text, syntax, limits).value_or("");
}

// The values and member names the JSON reader builds of a text.
size_t json_values(const std::string& text) {
    py::dict scope;
    scope["text"] = py::str(text);
    const char* count =
        "import json\n"
        "def walk(v):\n"
        "    if isinstance(v, dict): return 1 + sum(1 + walk(x) for x in v.values())\n"
        "    if isinstance(v, list): return 1 + sum(walk(x) for x in v)\n"
        "    return 1\n"
        "n = walk(json.loads(text))\n";
    py::exec(count, scope);
    return scope["n"].cast<size_t>();
}

// How the interpreter reads a text: whether it parses as an expression (as
// literal evaluation parses it), what its parser builds and how deep it
// nests, and whether literal evaluation takes it. The parser builds the
// expression nodes, and as much again for each pair of parentheses (a
// tuple's, which is its node, or one around a value) and for each text of
// adjacent texts (joined into one node); its containers and parentheses
// nest in one another, a tuple without brackets around them all.
struct Reading {
    bool parses = false;
    size_t nodes = 0;
    size_t depth = 0;
    bool literal = false;
};

py::object interpreter_reading() {
    py::dict scope;
    py::exec(R"(
import _tokenize, ast, token, warnings
CONTAINERS = (ast.List, ast.Tuple, ast.Set, ast.Dict)
OPEN = {token.LPAR, token.LSQB, token.LBRACE}
CLOSE = {token.RPAR, token.RSQB, token.RBRACE}
def brackets(text):
    """Pairs of parentheses other than a call's, texts, the deepest nesting
    of brackets (a call's parentheses aside), and whether a comma stands
    outside every bracket."""
    parens = texts = deepest = 0
    bare_comma = False
    nesting = []  # whether each open bracket counts
    previous = None
    for _, kind, *_ in _tokenize.TokenizerIter(text):
        if kind in OPEN:
            counts = not (kind == token.LPAR and previous == token.NAME)
            nesting.append(counts)
            parens += counts and kind == token.LPAR
            deepest = max(deepest, sum(nesting))
        elif kind in CLOSE:
            nesting.pop()
        elif kind == token.COMMA and not nesting:
            bare_comma = True
        texts += kind == token.STRING
        previous = kind
    return parens, texts, deepest, bare_comma
def reading(text):
    text = text.lstrip(" \t")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            tree = ast.parse(text, mode="eval")
        except (SyntaxError, ValueError, MemoryError, RecursionError):
            return False, 0, 0, False
        nodes = tuples = joined = 0
        for node in ast.walk(tree.body):
            nodes += isinstance(node, ast.expr)
            tuples += isinstance(node, ast.Tuple)
            joined += isinstance(node, ast.Constant) and isinstance(node.value, (str, bytes))
        parens, texts, deepest, bare = brackets(text)
        # A tuple's parentheses are its node.
        nodes += parens - (tuples - bare) + texts - joined
        depth = deepest + bare
        try:
            ast.literal_eval(text)
            literal = True
        except Exception:
            literal = False
        return True, nodes, depth, literal
)", scope);
    return scope["reading"];
}

Reading read_as_interpreter(const py::object& reading, const std::string& text) {
    auto r = reading(py::str(text)).cast<py::tuple>();
    return {r[0].cast<bool>(), r[1].cast<size_t>(), r[2].cast<size_t>(), r[3].cast<bool>()};
}

// The least item and depth limits under which the scan admits `text`, or
// nothing when it refuses the text under any.
struct ScanReading {
    size_t items, depth;
};

std::optional<ScanReading> read_as_scan(const std::string& text) {
    constexpr size_t kMany = size_t{1} << 40;
    constexpr int kDeep = 1 << 20;
    auto admits = [&](size_t items, int depth) {
        return !parse_refusal(text, Syntax::Literal, {kMany, depth, items}).has_value();
    };
    if (!admits(kMany, kDeep)) return std::nullopt;
    auto least = [&](auto admits_within) {
        size_t lo = 0, hi = text.size() + 2;  // a node takes at least a byte, a tuple two
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (admits_within(mid)) hi = mid;
            else lo = mid + 1;
        }
        return lo;
    };
    return ScanReading{least([&](size_t n) { return admits(n, kDeep); }),
                       least([&](size_t n) { return admits(kMany, static_cast<int>(n)); })};
}

// Texts in the literal syntax, in the spellings the tokenizer reads: numbers
// in each form, texts and bytes with every prefix and quote form, escapes,
// signs and complex numbers, containers and parentheses, and between tokens
// white space, comments and continuation lines ended by each line end; and
// the same texts edited as a careless or hostile peer might.
class LiteralWriter {
public:
    explicit LiteralWriter(unsigned seed) : rng_(seed) {}

    std::string text() {
        std::string s = pick({"", "", "", " ", "\t", "# note\n", "#\r", "#\r\n", "\n", "\\\n"});
        s += value(3, false, false);
        if (chance(20)) {  // a tuple without brackets
            s += gap(false) + ",";
            if (chance(70)) s += gap(false) + value(2, false, false) + (chance(30) ? "," : "");
        }
        return s + pick({"", "", "", " ", "  # end", "\n", "\r\n", "\r", "#x\r"});
    }

    std::string mutate(std::string s) {
        static const char* const fragments[] = {
            "#", "#\r", "#\n", "#\r\n", "\r", "\n", "\r\n", "\\", "\\\r", "\\\n", "\\\r\n", "\f", "\v", "\t",
            "\x01", "f", "F", "rf", "fR", "b", "u", "ur", "x", "a.a", ".", "..", "...", "....", "[", "]", "[:]",
            "[::2]", "[0]", ":", "(", ")", "()", "{", "}", "{0}", "{[0]}", "{{", "}}", ",", ",,", "-", "+", "--",
            "+-", "~", "*", "**", "=", ":=", "e", "e-", "e+05", "E-5", "j", "J", "_", "__", "0x", "0o", "0b", "0",
            "00", "07", "1", "9", ".5", "1.", "'", "\"", "'''", "\"\"\"", "\\'", "set", "set()", "set(1)", "True",
            "None", "not", "lambda", "0 if 0 else 1", "1e-05", "1_0", "1__0", "print(1)", "0 .real", "'a'.join",
            "''[0]", "f'{0}'", "f'{[[0]]}'", "\xc3\xa9", "\xe2\x80\xa8", ";", "@",
        };
        for (size_t edits = 1 + below(3); edits > 0; --edits) {
            const size_t at = boundary(s, below(s.size() + 1));
            const size_t end = boundary(s, std::min(s.size(), at + 1 + below(10)));
            switch (below(4)) {
                case 0:
                case 1: s.insert(at, fragments[below(std::size(fragments))]); break;
                case 2: s.erase(at, end - at); break;
                default: s.insert(at, s.substr(at, end - at)); break;
            }
        }
        return s;
    }

private:
    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    bool chance(size_t percent) { return below(100) < percent; }
    std::string pick(std::initializer_list<const char*> options) { return *(options.begin() + below(options.size())); }

    // A character's first byte at or after `i`: edits keep the text UTF-8.
    static size_t boundary(const std::string& s, size_t i) {
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        return i;
    }

    // Between two tokens: inside brackets any white space, comment and
    // continuation; at the top level only what ends no logical line.
    std::string gap(bool inside) {
        if (chance(60)) return chance(50) ? "" : " ";
        if (!inside) return pick({" ", "\t", "\f", "\\\n", "\\\r\n", "\\\r", " \\\n "});
        return pick({" ", "\t", "\f", "\n", "\r\n", "\r", "\n  ", "# a 'comment' [(\n", "#\r", "# \" { \\\r\n",
                     "#\xc3\xa9\n", "\\\n", "\\\r\n", "\\\r", "  \\\n\t"});
    }

    // Digits with single underscores between some of them.
    std::string run(const char* alphabet) {
        std::string d;
        for (size_t n = 1 + below(4), i = 0; i < n; ++i) {
            if (i > 0 && chance(15)) d += '_';
            d += alphabet[below(std::strlen(alphabet))];
        }
        return d;
    }

    std::string integer() {
        const std::string under = chance(20) ? "_" : "";
        switch (below(5)) {
            case 0: return pick({"0", "00", "0_0", "000"});
            case 1: return std::string(1, "123456789"[below(9)]) + (chance(50) ? under + run("0123456789") : "");
            case 2: return pick({"0x", "0X"}) + under + run("0123456789abcdefABCDEF");
            case 3: return pick({"0o", "0O"}) + under + run("01234567");
            default: return pick({"0b", "0B"}) + under + run("01");
        }
    }

    std::string fraction() {
        std::string n;
        const size_t form = below(3);
        if (form == 0) n = run("0123456789") + "." + (chance(70) ? run("0123456789") : "");
        else if (form == 1) n = "." + run("0123456789");
        else n = run("0123456789");  // leading zeros are allowed before an exponent
        if (form == 2 || chance(50)) n += pick({"e", "E"}) + pick({"", "+", "-"}) + run("0123456789");
        return n;
    }

    std::string real() { return chance(50) ? integer() : fraction(); }
    std::string imaginary() { return (chance(30) ? run("0123456789") : fraction()) + pick({"j", "J"}); }

    // One sign before a number, a complex number with or without its
    // parentheses, and the parenthesised operands literal evaluation takes.
    std::string signed_number(bool inside) {
        const std::string sign = pick({"-", "+"});
        const std::string g = gap(inside);
        const std::string complex = (chance(50) ? sign : "") + real() + g + pick({"+", "-"}) + g + imaginary();
        switch (below(6)) {
            case 0: return sign + g + real();
            case 1: return sign + g + imaginary();
            case 2: return "(" + complex + ")";
            case 3: return complex;
            case 4: return sign + "(" + real() + ")";
            default: return "(" + (chance(50) ? sign : "") + real() + ")" + sign + "(" + imaginary() + ")";
        }
    }

    std::string one_text(bool bytes) {
        const std::string prefix = bytes ? pick({"b", "B", "br", "Br", "bR", "BR", "rb", "rB", "Rb", "RB"})
                                         : pick({"", "", "", "u", "U", "r", "R"});
        const bool raw = prefix.find_first_of("rR") != std::string::npos;
        const std::string quote = pick({"'", "\"", "'''", "\"\"\""});
        const char q = quote[0];
        std::string body;
        for (size_t n = below(6); n > 0; --n) {
            switch (below(10)) {
                case 0: body += pick({"a", "key", "0", " ", "x y"}); break;
                case 1: body += pick({"[", "(", "{", "}", ",", ":", "#", "]"}); break;
                case 2: body += q == '\'' ? '"' : '\''; break;
                case 3: body += "\\\\"; break;
                case 4: body += std::string("\\") + q; break;
                case 5: body += pick({"\\n", "\\t", "\\x41", "\\0"}); break;
                case 6: body += bytes ? "\\x7f" : raw ? "\\N" : pick({"\\N{BULLET}", "\\u00e9", "\\U0001F600"}); break;
                case 7: body += bytes ? "~" : pick({"\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80"}); break;
                case 8: body += pick({"\\\n", "\\\r\n", "\\\r"}); break;  // a line continued inside the text
                default:
                    if (quote.size() == 1) body += "-";
                    else body += pick({"\n", "\r\n", "\r"}) + (q == '\'' ? pick({"'x", "''x"}) : pick({"\"x", "\"\"x"}));
            }
        }
        return prefix + quote + body + quote;
    }

    std::string text_literal(bool inside) {
        const bool bytes = chance(30);
        std::string s = one_text(bytes);
        for (size_t more = chance(75) ? 0 : 1 + below(2); more > 0; --more) s += gap(inside) + one_text(bytes);
        return s;
    }

    // Items of a container (`dict`: key: value pairs) with gaps and commas.
    std::string items(int depth, size_t n, bool hashable, bool dict) {
        std::string s;
        for (size_t i = 0; i < n; ++i) {
            if (i > 0) s += gap(true) + "," + gap(true);
            s += value(depth - 1, dict || hashable, true);
            if (dict) s += gap(true) + ":" + gap(true) + value(depth - 1, false, true);
        }
        return s;
    }

    std::string value(int depth, bool hashable, bool inside) {
        switch (below(depth > 0 ? 12 : 7)) {
            case 0: return real();
            case 1: return imaginary();
            case 2: return signed_number(inside);
            case 3:
            case 4: return text_literal(inside);
            case 5: return pick({"True", "False", "None", "..."});
            case 6: return hashable ? real() : pick({"set()", "set ( )", "set(\n)", "set(#\r)"});
            case 7: return "(" + gap(true) + value(depth - 1, hashable, true) + gap(true) + ")";
            case 8: {  // a tuple: a singleton needs its comma
                const size_t n = below(4);
                const bool comma = n == 1 || (n > 1 && chance(30));
                return "(" + gap(true) + items(depth, n, hashable, false) + (comma ? "," : "") + gap(true) + ")";
            }
            default: break;
        }
        if (hashable) return real();
        const size_t n = below(4);
        const std::string trailing = n > 0 && chance(30) ? "," : "";
        switch (below(3)) {
            case 0: return "[" + gap(true) + items(depth, n, false, false) + trailing + gap(true) + "]";
            case 1: return "{" + gap(true) + items(depth, n, false, true) + trailing + gap(true) + "}";
            default: return "{" + gap(true) + items(depth, n + 1, true, false) + trailing + gap(true) + "}";
        }
    }

    std::mt19937 rng_;
};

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

// Whatever JSON text the reader parses, the scan counts.
TEST(ParseLimits, NeverCountsFewerJsonItemsThanTheParserBuilds) {
    const std::string json_texts[] = {
        R"({"a": [1, -2, 3.5e-3, true, false, null, NaN, -Infinity], "b\"]": {"c": "}"}})",
        R"([[], {}, [[]], "\\", "\u005d"])",
    };
    for (const auto& text : json_texts) {
        const size_t values = json_values(text);
        EXPECT_NE(refusal(text, Syntax::Json, {1 << 20, 100, values - 1}), "") << text;
        EXPECT_EQ(refusal(text, Syntax::Json, {1 << 20, 100, values}), "") << text;
    }
}

// Hand-written texts the differential test starts from, beside the generated
// ones: what each part of the scan must read as the tokenizer reads it.
const char* const kKnownTexts[] = {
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
    "#\r[0, 0, 0]",
    "#\r\n[0, 0]",
    "[0, #\r 0, 0]",
    "'a\\\r\nb'",
    "'''a\rb'''",
    "x[:, :, :]",
    "0[:, :, :]",
    "a.a.a",
    "0 .real",
    "f'{[[[[0]]]]}'",
    "[1e-05, 1E+5j, 0.00001, -1e-05, 1_0.0_1e1_0J, 0e0, 00.5, 007j, .5, 1.]",
    "[0x_1f, 0o17, 0B_1, 00, 0_0]",
    "(1)+2j",
    "-(1)",
    "1+(2j)",
    "(-1)+(2j)",
    "-(-1)",
    "--1",
    "1+2j+3j",
    "set ( )",
    "set((1,))",
    "1, [2], (3,)",
    "((((1))))",
    "(((),),)",
    "{'a': {1, 2}, 'b': ()}",
    "b'\\x00' rb'\\''",
    "[1\v]",
    "1if 1else 2",
};

TEST(ParseLimits, LiteralTextsAreReadAsTheParserReadsThem) {
    const py::object reading = interpreter_reading();
    LiteralWriter writer(34);
    std::vector<std::string> texts(std::begin(kKnownTexts), std::end(kKnownTexts));
    for (int i = 0; i < 3000; ++i) texts.push_back(writer.text());
    const size_t sources = texts.size();
    for (size_t i = 0; i < 2 * sources; ++i) texts.push_back(writer.mutate(texts[i % sources]));

    size_t literals = 0, refused = 0, faults = 0;
    for (const auto& text : texts) {
        const Reading parser = read_as_interpreter(reading, text);
        const std::optional<ScanReading> scan = read_as_scan(text);
        const auto shown = [&] { return py::repr(py::str(text)).cast<std::string>(); };
        if (!scan) ++refused;
        if (parser.literal) {
            ++literals;
            // Every literal is admitted, under exactly its nodes and depth.
            const bool exact = scan && scan->items == parser.nodes && scan->depth == parser.depth;
            EXPECT_TRUE(exact) << shown() << ": " << parser.nodes << " nodes, depth " << parser.depth << "; scan "
                               << (scan ? std::to_string(scan->items) + " items, depth " + std::to_string(scan->depth)
                                        : *parse_refusal(text, Syntax::Literal, {1 << 20, 1 << 20, 1 << 20}));
            faults += !exact;
        } else if (parser.parses && scan) {
            // Whatever else the scan admits builds no more than it counted.
            const bool bounded = parser.nodes <= scan->items && parser.depth <= scan->depth;
            EXPECT_TRUE(bounded) << shown() << ": " << parser.nodes << " nodes, depth " << parser.depth << "; scan "
                                 << scan->items << " items, depth " << scan->depth;
            faults += !bounded;
        }
        if (faults >= 20) FAIL() << "and more";
    }
    // Both sides are well represented.
    EXPECT_GT(literals, texts.size() / 3);
    EXPECT_GT(refused, texts.size() / 10);
}

TEST(ParseLimits, LiteralScanRefusesWhatNoLiteralHolds) {
    struct Case {
        const char* text;
        const char* reason;  // after "the answer ", or "" for admitted
    };
    const Case cases[] = {
        // what literal evaluation refuses, before the parse
        {"{'k': null}", "is not a literal: a name at line 1, column 7"},
        {"x[:, :]", "is not a literal: a name at line 1, column 1"},
        {"0[:, :]", "is not a literal: a subscript at line 1, column 2"},
        {"'a'(1)", "is not a literal: a call at line 1, column 4"},
        {"set((1,))", "is not a literal: a name at line 1, column 1"},
        {"0 .real", "is not a literal: '.' at line 1, column 3"},
        {"[f'{0}']", "is not a literal: an f-string at line 1, column 2"},
        {"Rf''", "is not a literal: an f-string at line 1, column 1"},
        {"[1, --1]", "is not a literal: a sign outside a number at line 1, column 6"},
        {"[1 + 1]", "is not a literal: a sign outside a number at line 1, column 4"},
        {"-(1, 2)", "is not a literal: a sign outside a number at line 1, column 1"},
        {"-'a'", "is not a literal: a sign outside a number at line 1, column 1"},
        {"~1", "is not a literal: '~' at line 1, column 1"},
        {"1__0", "is not a literal: a malformed number at line 1, column 1"},
        {"[0, \\ 1]", "is not a literal: a backslash outside a text at line 1, column 5"},
        {"[\v1]", "is not a literal: the character U+000B at line 1, column 2"},
        {"['\xc3\xa9',\r\n 0,\r x]", "is not a literal: a name at line 3, column 2"},
        {"#\r\n#\r\n\n 1 if 1 else 2", "is not a literal: a name at line 4, column 4"},
        // the tokenizer's own errors: the interpreter refuses the text from there
        {"[0, 'open\n', x]", ""},
        {"(0, ]", ""},
        {"]]]", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal(c.text, Syntax::Literal, kWide), *c.reason ? std::string("the answer ") + c.reason : "")
            << c.text;
    EXPECT_EQ(refusal(std::string(201, '(') + "1" + std::string(201, ')'), Syntax::Literal, kWide),
              "the answer nests deeper than 200 brackets");
    EXPECT_EQ(refusal(std::string(200, '(') + "1" + std::string(200, ')'), Syntax::Literal, {1 << 20, 200, 201}), "");
}

// The forms the scan read otherwise than the interpreter: items hidden in a
// comment that a CR ends, a float with a signed exponent counted thrice,
// parentheses around a value and adjacent texts counted as nothing (the
// parser's work for each: about 570 and 120 bytes).
TEST(ParseLimits, LiteralItemsCountedAsTheParserBuildsThem) {
    struct Case {
        std::string text;
        ParseLimits limits;
        const char* reason;  // after "the answer "
    };
    const Case built[] = {
        {"((1))", {1 << 20, 100, 2}, "holds more than 2 items"},
        {"((1))", {1 << 20, 1, 3}, "nests deeper than 1 levels"},
        {"[((1))]", {1 << 20, 2, 4}, "nests deeper than 2 levels"},
        {"-((1))", {1 << 20, 100, 3}, "holds more than 3 items"},
        {"'a' 'b' 'c' 'd'", {1 << 20, 100, 3}, "holds more than 3 items"},
        {"['a' 'b', 'c']", {1 << 20, 100, 3}, "holds more than 3 items"},
    };
    for (const auto& c : built) {
        EXPECT_EQ(refusal(c.text, Syntax::Literal, c.limits), std::string("the answer ") + c.reason) << c.text;
        ParseLimits enough = c.limits;
        enough.max_items += 1;
        enough.max_depth += 1;
        EXPECT_EQ(refusal(c.text, Syntax::Literal, enough), "") << c.text;
    }

    const ParseLimits three_items{1 << 20, 100, 3};
    for (const char* ends : {"\n", "\r\n", "\r"}) {
        EXPECT_EQ(refusal(std::string("#") + ends + "[0, 0, 0]", Syntax::Literal, three_items),
                  "the answer holds more than 3 items")
            << ends;
        EXPECT_EQ(refusal(std::string("[0, #") + ends + "0]", Syntax::Literal, three_items), "") << ends;
    }
    std::string floats = "{'status': 'success', 'hash': [";
    for (int i = 0; i < 90; ++i) floats += "1e-05, ";
    floats += "-2.5E+3j]}";
    EXPECT_EQ(refusal(floats, Syntax::Literal, answers::kStatusParse), "");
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
        // Inside a string: where it stops being one.
        {"{\"a\": \"ab", "line 1 column 10 (char 9)"},
        {"{\"a\": \"\xc3\xa9\x01\"}", "line 1 column 9 (char 8)"},
        {"[\"\\q\"]", "line 1 column 4 (char 3)"},
        {"[\"\\u12x4\"]", "line 1 column 4 (char 3)"},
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
