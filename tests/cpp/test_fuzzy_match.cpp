// The false-positive similarity against its reference, fuzzywuzzy's
// process.extractOne on python-Levenshtein, run in the embedded interpreter.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include "orv_core/analysis/edit_distance.hpp"
#include "orv_core/analysis/fuzzy_match.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/text/text.hpp"

namespace py = pybind11;
using namespace orv::analysis;
using orv::core::to_u32;
using orv::core::to_utf8;

namespace {

// Puts ORV_TESTS_DIR "/support" at the front of sys.path before the import, so the module is found
// there ahead of any same-named module further down the path.
py::module_ support(const char* name) {
    py::list path = py::module_::import("sys").attr("path");
    path.insert(0, ORV_TESTS_DIR "/support");
    return py::module_::import(name);
}

// Converts a Python string to UTF-32 by way of its UTF-8 form, so the C++ side sees the same code
// points the reference scored.
std::u32string u32(py::handle s) { return to_u32(orv::core::utf8(s)); }

// A text read in place must outlive its choice: one that dies with the call
// is refused by the compiler.
template <class Text, class = void>
struct ChoosesInPlace : std::false_type {};
// This specialization is chosen only when FuzzyText::choice_utf8 accepts an expression of type
// Text; otherwise substitution fails and the false_type primary holds.
template <class Text>
struct ChoosesInPlace<Text, std::void_t<decltype(FuzzyText::choice_utf8(std::declval<Text>()))>> : std::true_type {};
// A temporary std::string must be rejected while a const reference is accepted; if choice_utf8
// ever took a prvalue, this fails at compile time.
static_assert(!ChoosesInPlace<std::string>::value && ChoosesInPlace<const std::string&>::value);

// Prepares the query and the choice the same way the table's expected scores were computed, then
// takes weighted_ratio.
int score(const std::u32string& query, const std::u32string& choice) {
    return weighted_ratio(FuzzyQuery(query), FuzzyText::choice(choice));
}

}  // namespace

TEST(FuzzyMatch, NamedCases) {
    struct Case {
        const char* name;
        std::u32string query, choice;
        // This is the score extractOne reports for the single-choice list, which is 0 to 100.
        int expected;  // process.extractOne(query, [choice])[1]
    };
    const std::vector<Case> cases = {
        {"identical texts", U"<script>alert(1)</script>", U"<script>alert(1)</script>", 100},
        {"case and punctuation only", U"<SCRIPT>alert(1)</SCRIPT>", U"script alert 1 script", 95},
        {"one letter off", U"<script>alert(document.cookie)</script>", U"<script>alert(document.cookiz)</script>", 97},
        {"scores 94", U"id=1 union select password from users", U"id=1 union select pass from users", 94},
        {"scores 95", U"1' or '1'='1' --", U"1' or '1'='2' --", 95},
        {"scores 96", U"id=1 union select password from users", U"id=1 union select passwd from user", 96},
        {"token order", U"select password from users", U"from users select password", 95},
        {"every token inside the other", U"select password from users", U"select password from users where id 1", 95},
        {"partial branch", U"union select", U"id=1 union select password from users", 90},
        {"more than 8 times longer", U"or", U"id=1 union select password from users or 1=1", 60},
        {"empty after processing", U"!!!", U"???", 0},
        {"both empty", U"", U"", 0},
        {"empty choice", U"abc", U"", 0},
        {"one character", U"a", U"A", 100},
        {"latin-1 dropped from the query", U"caf\u00e9", U"caf", 100},
        {"latin-1 dropped from the choice", U"caf", U"caf\u00e9", 100},
        {"dotted capital I, query processed twice", U"\u0130x", U"i x", 100},
        {"dotted capital I, choice processed once", U"i x", U"\u0130x", 67},
        {"final sigma", U"\u039f\u03a3", U"\u03bf\u03c2", 100},
        {"Kelvin sign", U"\u212a", U"k", 100},
        {"lower-cases into latin-1, which the query's second pass drops", U"\u0178", U"\u00ff", 0},
        {"lone surrogate", {U'a', 0xD800, U'b'}, U"a b", 100},
        {"other scripts", U"\u041c\u043e\u0441\u043a\u0432\u0430 \u6771\u4eac",
         U"\u043c\u043e\u0441\u043a\u0432\u0430 \u6771\u4eac", 100},
    };
    // Each case is checked twice: the exact score, and whether reaches at 95 agrees with it. For
    // example, "scores 94" must not reach 95 and "scores 95" must.
    for (const auto& c : cases) {
        EXPECT_EQ(score(c.query, c.choice), c.expected) << c.name;
        FuzzyQuery q(c.query);
        FuzzyText ch = FuzzyText::choice(c.choice);
        // A fresh query and choice are used here, so the threshold test does not run on objects
        // that score has already compared.
        EXPECT_EQ(reaches(q, ch, 95), c.expected >= 95) << c.name;
    }
}

TEST(FuzzyMatch, StopsAtTheFirstChoiceThatReachesTheThreshold) {
    FuzzyQuery q(U"1' or '1'='1' --");
    std::vector<FuzzyText> choices = {FuzzyText::choice(U"unrelated"), FuzzyText::choice(U"1' or '1'='2' --")};
    // The second choice is the "scores 95" pair from NamedCases, so 95 is reached but 96 is not,
    // even though the first choice is tried first.
    EXPECT_TRUE(any_reaches(q, choices, 95));
    EXPECT_FALSE(any_reaches(q, choices, 96));
    // The empty choice scores 0, so even a threshold of 1 is not reached.
    EXPECT_FALSE(any_reaches(q, {FuzzyText::choice(U"")}, 1));  // the empty item scores 0
}

// The token sizes that the bounds rest on, for a text with more distinct
// tokens than are looked up one by one; read in place and held processed.
TEST(FuzzyMatch, TokenSizesOfATextWithManyTokens) {
    std::u32string text;
    std::set<std::u32string> distinct;
    size_t all = 0, count = 0;
    // There are three rounds of the same 50 tokens. The value i*7%50 runs through 0..49 once per
    // round because 7 and 50 share no factor, so exactly 50 distinct tokens result. For example,
    // i=0 gives "W0" followed by ", ", and i=1 gives "W7x" followed by " - ".
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 50; ++i) {
            std::u32string token = U"W" + to_u32(std::to_string(i * 7 % 50)) + (i % 3 ? U"x" : U"");
            text += token + (i % 4 ? U" - " : U", ");
            std::u32string processed = token;
            // The expected processed form lower-cases the leading W and keeps no separator
            // characters; the sizes checked below depend on that.
            processed[0] = U'w';
            distinct.insert(processed);
            all += processed.size();
            ++count;
        }
    }
    // The count starts at one joining space between each pair of distinct tokens, so 50 tokens
    // contribute 49 spaces.
    size_t distinct_size = distinct.size() - 1;
    for (const auto& t : distinct) distinct_size += t.size();
    const std::string utf8 = to_utf8(text);
    // The UTF-32 copy and the UTF-8 text read in place must give the same sizes. utf8 is a named
    // string that lives through the loop, as ChoosesInPlace requires.
    for (const FuzzyText& c : {FuzzyText::choice(text), FuzzyText::choice_utf8(utf8)}) {
        // This is every token's length plus one space between consecutive tokens, with 150 tokens
        // joined by 149 spaces.
        EXPECT_EQ(c.sorted_size(), all + count - 1);
        EXPECT_EQ(c.distinct_size(), distinct_size);
        EXPECT_EQ(c.sorted_tokens(true).size(), distinct.size());
    }
}

// Every pair of the generated table gets fuzzywuzzy's score, and the
// threshold test agrees with it.
TEST(FuzzyMatch, AgreesWithFuzzywuzzyOnTheGeneratedTable) {
    py::module_ pairs = support("fuzzy_pairs");
    py::list table = pairs.attr("pairs")();
    // expected[i] is the reference score for table[i]; both lists come from the support module.
    py::list expected = pairs.attr("scores")(table);
    std::map<int, int> seen;
    int differing = 0;
    for (size_t i = 0; i < table.size(); ++i) {
        py::tuple pair = table[i];
        std::u32string query = u32(pair[0]), choice = u32(pair[1]);
        int want = expected[i].cast<int>();
        ++seen[want];
        FuzzyQuery q(query);
        // The choice as the tests hold it and as the service does (UTF-8,
        // an ASCII text read in place); the threshold tests come first, on
        // a choice that no comparison has prepared further.
        const std::string choice_utf8 = to_utf8(choice);
        for (const FuzzyText& c : {FuzzyText::choice(choice), FuzzyText::choice_utf8(choice_utf8)}) {
            // Reaching want but not want+1 pins the exact score through the threshold path,
            // independently of weighted_ratio.
            bool at_95 = reaches(q, c, 95), at_want = reaches(q, c, want), above = reaches(q, c, want + 1);
            int got = weighted_ratio(q, c);
            if (got != want || at_95 != (want >= 95) || !at_want || above) {
                // Every mismatch is counted, but only the first 20 are reported, to keep the
                // output short.
                if (++differing <= 20)
                    ADD_FAILURE() << "query " << py::repr(pair[0]).cast<std::string>() << " choice "
                                  << py::repr(pair[1]).cast<std::string>()
                                  << (c.in_place().empty() ? "" : " read in place") << ": expected " << want
                                  << ", got " << got << (at_95 != (want >= 95) ? " (threshold test differs)" : "");
            }
        }
    }
    EXPECT_EQ(differing, 0) << "of " << table.size() << " pairs";
    for (int s : {0, 94, 95, 96, 100}) EXPECT_GE(seen[s], 100) << "pairs scoring " << s;
}

// The alignment primitives on random texts of every size class, from one
// character to texts whose alignment is split in halves.
TEST(EditDistance, AgreesWithLevenshtein) {
    py::module_ lev = py::module_::import("Levenshtein");
    // A fixed seed makes the generated cases identical on every run.
    std::mt19937 rng(15);
    // A text drawn with `letters` characters uses only the first `letters` entries of the
    // alphabet, so small values give repetitive texts; 1 gives only "a".
    const std::u32string alphabet = U"abcab \u00e9\u4e00";
    auto text = [&](size_t n, size_t letters) {
        std::u32string t;
        for (size_t i = 0; i < n; ++i) t.push_back(alphabet[rng() % letters]);
        return t;
    };
    // Applies random deletions, insertions and substitutions. On an empty text, deletion and
    // substitution do nothing, and insertion goes at position 0.
    auto edited = [&](std::u32string t, size_t edits) {
        for (size_t e = 0; e < edits; ++e) {
            size_t at = t.empty() ? 0 : rng() % t.size();
            switch (rng() % 3) {
                case 0: if (!t.empty()) t.erase(at, 1); break;
                case 1: t.insert(t.begin() + at, alphabet[rng() % alphabet.size()]); break;
                default: if (!t.empty()) t[at] = alphabet[rng() % alphabet.size()];
            }
        }
        return t;
    };
    std::vector<std::pair<std::u32string, std::u32string>> cases;
    // 3000 short unrelated pairs of 0 to 11 characters each, including empty texts.
    for (int i = 0; i < 3000; ++i) cases.emplace_back(text(rng() % 12, 1 + rng() % 8), text(rng() % 12, 1 + rng() % 8));
    for (int i = 0; i < 300; ++i) {
        std::u32string a = text(rng() % 400, 2 + rng() % 7);
        // The pairs built here are a text and a lightly edited copy of it, so most of the two
        // texts aligns.
        cases.emplace_back(a, edited(a, rng() % 40));
    }
    // A short text against a long one, here 1 to 64 characters against 500 to 3499; the next loop
    // reverses the sides.
    for (int i = 0; i < 40; ++i) cases.emplace_back(text(rng() % 64 + 1, 3), text(500 + rng() % 3000, 3));
    for (int i = 0; i < 40; ++i) cases.emplace_back(text(200 + rng() % 2000, 4), text(1 + rng() % 9, 4));
    for (int i = 0; i < 16; ++i) {
        std::u32string a = text(2000 + rng() % 2500, 2 + rng() % 7);
        cases.emplace_back(a, edited(a, 1 + rng() % 600));
    }
    // Four pairs of long unrelated texts over five letters.
    for (int i = 0; i < 4; ++i) cases.emplace_back(text(2100 + rng() % 500, 5), text(2100 + rng() % 500, 5));
    int differing = 0;
    for (const auto& [a, b] : cases) {
        py::str pa = orv::core::pystr(to_utf8(a)), pb = orv::core::pystr(to_utf8(b));
        std::vector<MatchingBlock> want;
        // The reference blocks come from Levenshtein's opcodes turned into matching blocks, copied
        // field by field into MatchingBlock.
        for (py::handle blk : lev.attr("matching_blocks")(lev.attr("opcodes")(pa, pb), pa, pb))
            want.push_back({blk.attr("a").cast<size_t>(), blk.attr("b").cast<size_t>(), blk.attr("size").cast<size_t>()});
        double want_ratio = lev.attr("ratio")(pa, pb).cast<double>();
        // The ratio is compared with !=, so it must equal Levenshtein.ratio exactly, not merely
        // closely.
        if (matching_blocks(a, b) != want || indel_ratio(a, b) != want_ratio) {
            if (++differing <= 10)
                ADD_FAILURE() << "texts of " << a.size() << " and " << b.size() << " characters differ";
        }
    }
    EXPECT_EQ(differing, 0);
}
