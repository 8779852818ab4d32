// The plain C++ forms of request normalization that the analysis worker calls
// on its hot path, with the GIL released as the worker holds it.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/text/text.hpp"
#include "orv_core/normalization/base64_decode.hpp"
#include "orv_core/normalization/model_input.hpp"
#include "orv_core/normalization/multipart.hpp"
#include "orv_core/normalization/utf8_decode.hpp"
#include "orv_core/normalization/white_list.hpp"
#include "orv_core/normalization/zone_labels.hpp"
#include "orv_core/normalization/zone_normalizer.hpp"
#include "recording_log.hpp"

namespace py = pybind11;
using namespace orv::normalization;

namespace {

// Each test gets a fresh recording log, and `records` returns its entries as (level, message)
// pairs.
struct NormalizationApi : testing::Test {
    py::object log;
    void SetUp() override {
        log = recording_log();
    }
    std::vector<std::pair<std::string, std::string>> records() { return recorded(log); }
};

}  // namespace

TEST(Utf8Decode, ThreeModesByMaximalSubparts) {
    // With dropping, the truncated E2 82 goes and the complete three-byte sequence after it is
    // kept. With replacing, each maximal subpart becomes one U+FFFD: E2 82 is a single subpart.
    // C0, a surrogate lead ED A0 and an F4 above U+10FFFF start no valid sequence, so each of
    // their bytes becomes its own U+FFFD.
    EXPECT_EQ(utf8_decode_dropping("\xE2\x82\xE2\x82\xAC"), "\xE2\x82\xAC");
    EXPECT_EQ(utf8_decode_replacing("\xE2\x82"), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8_decode_replacing("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf8_decode_replacing("\xF0\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf8_decode_replacing("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // no surrogates
    EXPECT_EQ(utf8_decode_replacing("\xF4\x90\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_FALSE(utf8_decode_strict("a\xED\xA0\x80"));
    // Strict decoding gives no result when the input holds any invalid sequence, and gives the
    // same bytes when the input is valid.
    EXPECT_EQ(utf8_decode_strict("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

TEST(Utf8Decode, DroppingInPlaceKeepsWhatDroppingKeeps) {
    // The cases include the empty string, interleaved bad and good sequences, and a 100000-byte
    // prefix before a bad tail. The in-place variant must agree with the copying one on all of
    // them.
    const std::vector<std::string> cases{"", "plain", "\xE2\x82\xE2\x82\xAC", "a\xC0\xAF" "b\xF0\x9F\x98\x80" "c\xFF",
                                         "\xED\xA0\x80\xE2\x82",
                                         std::string(100000, 'x') + "\xF4\x90" + "\xC3\xA9"};
    for (const std::string& bytes : cases)
        EXPECT_EQ(utf8_decode_dropping_in_place(std::string(bytes)), utf8_decode_dropping(bytes));
}

TEST(Base64Decode, LenientFieldsAndTheirFailures) {
    // Padding in the middle does not end decoding ("QUJD=QUJD" gives both halves), and a newline
    // between pad characters is skipped. Three unpadded data characters ("QUI") are refused by
    // this function.
    EXPECT_EQ(dyn_b64_value("QUJD=QUJD"), "ABCABC");
    EXPECT_EQ(dyn_b64_value("QQ=\n="), "A");
    EXPECT_THROW(dyn_b64_value("QUI"), Base64Error);
    try {
        // Five data characters leave one over a multiple of four, which can hold no whole byte.
        // The test checks the full error text.
        b64decode_lenient("QUJDR");
        FAIL();
    } catch (const Base64Error& e) {
        EXPECT_STREQ(e.what(), "Invalid base64-encoded string: number of data characters (5) cannot be 1 more "
                               "than a multiple of 4");
    }
    // A zone holds what it kept, not the room of the bytes it dropped.
    for (const auto& [bytes, kept] : std::vector<std::pair<std::string, size_t>>{
             {std::string(4 << 20, '\xff'), 0},
             {std::string(4 << 20, '\xff') + "ok", 2},
             {std::string(2 << 20, 'x') + std::string(2 << 20, '\xff'), 2 << 20},
             {std::string(4 << 20, 'x'), 4 << 20}}) {
        // Bytes 0xff are not valid UTF-8 and are dropped on decoding. The capacity bound of max(2
        // × kept, 64) means an all-dropped 4 MiB input does not leave a 4 MiB buffer held by an
        // empty result.
        const std::string text = dyn_b64_value(orv::core::b64encode(bytes));
        EXPECT_EQ(text.size(), kept);
        EXPECT_LE(text.capacity(), std::max<size_t>(2 * kept, 64));
    }
    std::vector<std::string> items = {"SGVsbG8=", "abc", "dGVzdA"};
    // Unlike `dyn_b64_value`, the zone decoder accepts the unpadded "dGVzdA" and leaves "abc" as
    // it was instead of throwing.
    zone_b64decode(items);
    EXPECT_EQ(items, (std::vector<std::string>{"Hello", "abc", "test"}));
}

TEST_F(NormalizationApi, ZoneNormalizerWithoutTheGil) {
    std::string body = "{\"a\": \"%3Cscript%3E\", \"b\": \"PHNjcmlwdD4\"}";
    std::string out, uri, bad;
    {
        py::gil_scoped_release nogil;
        // The body's values are percent-decoded and joined with its keys by CRLF, while the base64
        // value stays encoded. The URL's doubled slash is collapsed and its base64 segment
        // decoded. With the last argument true, the segment holding a lone surrogate is dropped
        // and one error is logged.
        out = req_data_normalization("body", body, false, log, false);
        uri = req_data_normalization("url", "/a//SGVsbG8=/", false, log, false);
        bad = req_data_normalization("uri", "/\xED\xA0\x80/x", false, log, true);
    }
    EXPECT_EQ(out, "<script>\r\na\r\nb\r\nPHNjcmlwdD4");
    EXPECT_EQ(uri, "/a/Hello/");
    EXPECT_EQ(bad, "//x");
    // The message quotes the value with its lone surrogate: read it in Python.
    py::list recs = log.attr("records");
    ASSERT_EQ(py::len(recs), 1u);
    // Only the message's prefix is compared. `pystr` builds a Python string from these bytes so it
    // can be set against the logged text.
    py::str prefix = orv::core::pystr("An error occurred while normalization request data in uri: /\xED\xA0\x80/x, ");
    EXPECT_TRUE(recs[0].cast<py::tuple>()[1].attr("startswith")(prefix).cast<bool>());
}

TEST_F(NormalizationApi, MultipartModelInputWhiteListAndLabels) {
    std::string boundary;
    {
        py::gil_scoped_release nogil;
        // The quotes around the boundary parameter are removed, giving "B".
        boundary = is_boundary("Content-Type: multipart/form-data; boundary=\"B\"", log);
    }
    EXPECT_EQ(boundary, "B");
    // With a boundary that splits the body, the result is the list of parts. The later calls show
    // that input with no parts, or an empty boundary, comes back as the original string.
    auto parts = get_boundary_data("--B\r\nh: v\r\n\r\nx+y\r\n--B--\r\n", boundary);
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(parts));
    std::vector<std::string> items = std::get<std::vector<std::string>>(parts);
    items.push_back("12");
    // The part's CRLFs and "+" each become one space, which turns "h: v\r\n\r\nx+y" into "h: v x
    // y". The digits "12" pass unchanged.
    ai_data_normalization(items, "body");
    EXPECT_EQ(items, (std::vector<std::string>{"h: v x y", "12"}));
    EXPECT_EQ(std::get<std::string>(get_boundary_data("\r\n", "B")), "\r\n");
    EXPECT_EQ(std::get<std::string>(get_boundary_data("as is", "")), "as is");

    EXPECT_TRUE(is_wl_zone("phone=+7 (495) 123-45-67", "body"));
    // A phone-like value is white-listed, but 747 digits followed by a letter is not.
    EXPECT_FALSE(is_wl_zone("a=" + std::string(747, '1') + "x", "body"));
    // Zone names are upper-cased, with "other_headers" mapped to "HEADERS" and the "|" kept.
    EXPECT_EQ(zone_replace("args|other_headers"), "ARGS|HEADERS");
}

// A pattern the matcher cannot decide never white-lists an item (the hit
// stays), and does not stop the other patterns from deciding it.
TEST(WhiteList, UndecidedPatternCountsAsNoMatch) {
    // The nested repetitions make a backtracking matcher give up on 748 digits followed by "x"
    // without deciding. `matches_any` takes that as no match, and the added "a=" pattern still
    // matches the same subject.
    const char* p = "^[\\w\\[\\]\\-]{1,50}=[+]?\\d+[\\s+\\-]*(\\([\\d+]+\\))?([\\s+\\-]*\\d+[\\s+\\-]*){1,3}$";
    std::string hostile = "a=" + std::string(748, '1') + "x";
    RegexList patterns;
    patterns.push_back(std::make_unique<orv::core::Regex>(p, orv::core::kIgnoreCase));  // backtracking
    EXPECT_FALSE(matches_any(patterns, hostile));
    patterns.push_back(std::make_unique<orv::core::Regex>("a=", 0));
    EXPECT_TRUE(matches_any(patterns, hostile));
    // The service's own list decides the same item with its linear matcher.
    EXPECT_FALSE(is_wl_zone(hostile, "body"));
}

TEST_F(NormalizationApi, OriginRecord) {
    std::vector<std::pair<std::string, std::string>> data = {{"uri", "/x"}, {"args", "a=1"}, {"body", ""}};
    // A name listed twice ("args") appears once, in the order of its first appearance. Values are
    // base64-encoded ("a=1" gives "YT0x"), and the result is printed in Python dict form.
    EXPECT_EQ(mz_origin_gen(data, {"args", "uri", "args", "body"}, "r1", log),
              "{'args': 'YT0x', 'uri': 'L3g=', 'body': ''}");
    EXPECT_EQ(mz_origin_gen(data, {}, "r1", log), "{}");
    EXPECT_TRUE(records().empty());
    // A name not in the data ("cookie") gives no result and one error record quoting the name. A
    // value holding a lone surrogate fails to encode and is logged with the codec's message.
    EXPECT_FALSE(mz_origin_gen(data, {"uri", "cookie"}, "r2", log));
    data.emplace_back("ua", orv::core::to_utf8(std::u32string{U'a', 0xD800}));
    EXPECT_FALSE(mz_origin_gen(data, {"ua"}, "r3", log));
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].second, "An error occurred while generating mz_origin for request r2: 'cookie'");
    EXPECT_EQ(recs[1].second, "An error occurred while generating mz_origin for request r3: 'utf-8' codec can't "
                              "encode character '\\ud800' in position 1: surrogates not allowed");
}
