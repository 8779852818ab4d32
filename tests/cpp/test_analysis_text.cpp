#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <random>

#include "orv_core/analysis/verdict.hpp"
#include "orv_core/analysis/wildcard.hpp"
#include "orv_core/analysis/zone_items.hpp"
#include "orv_core/core/bounds/protocol.hpp"
#include "orv_core/core/text/text.hpp"

namespace py = pybind11;
using namespace orv::analysis;

// The model inventory matches file names as the interpreter's glob does;
// random patterns over the characters that matter must agree with fnmatch.
TEST(Wildcard, AgreesWithTheInterpretersFnmatch) {
    py::object fnmatchcase = py::module_::import("fnmatch").attr("fnmatchcase");
    const std::u32string pat_chars = U"ab-!]^[*?";
    const std::u32string name_chars = U"ab-!]^[c";
    std::mt19937 rng(7);
    int disagreements = 0;
    for (int i = 0; i < 20000; ++i) {
        std::u32string pat, name;
        for (int n = rng() % 8; n > 0; --n) pat.push_back(pat_chars[rng() % pat_chars.size()]);
        for (int n = rng() % 6; n > 0; --n) name.push_back(name_chars[rng() % name_chars.size()]);
        bool expected = fnmatchcase(py::str(orv::core::to_utf8(name)), py::str(orv::core::to_utf8(pat))).cast<bool>();
        if (wildcard_match(pat, name) != expected) {
            ADD_FAILURE() << "pattern '" << orv::core::to_utf8(pat) << "' name '"
                          << orv::core::to_utf8(name) << "' expected " << expected;
            if (++disagreements > 10) return;
        }
    }
}

TEST(ZoneItems, CutsCountCodePoints) {
    std::string text;
    for (int i = 0; i < 7; ++i) text += "\xc3\xa9";  // é
    auto pieces = cut_pieces(text, 3);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(orv::core::code_points(pieces[0]), 3u);
    EXPECT_EQ(orv::core::code_points(pieces[2]), 1u);
    EXPECT_TRUE(cut_pieces("", 3).empty());
}

TEST(ZoneItems, ModelItemsDedupBeforeStripAndFilterByLength) {
    auto items = model_items({" abcd", "abcd", "abcd", "", "abc", " ab ", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"});
    std::vector<std::string> expected = {"abcd", "abcd", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"};
    expected.insert(expected.begin() + 2, "ab");  // " ab " counts 4 before its strip
    EXPECT_EQ(items, expected);
}

// Every reply the analysis path writes comes from one builder.
TEST(Reply, CodesAndFields) {
    using orv::core::Reply;
    using orv::core::reply;
    EXPECT_EQ(reply("r1", Reply::k2NoModel), "r1,2");
    EXPECT_EQ(reply("r1", Reply::k3Failed), "r1,3");
    EXPECT_EQ(reply("r1", Reply::k4NotPossible), "r1,4");
    EXPECT_EQ(reply("", Reply::k5BlockedByApi, {"args#eA=="}), ",5,args#eA==");
    EXPECT_EQ(reply_text("r2", 0, "", ""), "r2,0");
    EXPECT_EQ(reply_text("r2", 0, "ARGS", "uri#eA=="), "r2,5,uri#eA==");
    EXPECT_EQ(reply_text("r2", 1, "ARGS|BODY", ""), "r2,1,ARGS|BODY");
    EXPECT_EQ(reply_text("r2", 1, "ARGS", "uri#eA=="), "r2,6,ARGS,uri#eA==");
}
