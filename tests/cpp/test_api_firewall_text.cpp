// The pieces that keep document values out of the generated program as code:
// string literals, parameter identifiers, placeholders, route-path checks and
// template filling.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <stdexcept>

#include "orv_core/api_firewall/python_literal.hpp"
#include "orv_core/api_firewall/route_names.hpp"
#include "orv_core/api_firewall/templates.hpp"
#include "orv_core/core/interp/pystr.hpp"

using namespace orv::api_firewall;
namespace py = pybind11;

TEST(PythonLiteral, ReadsBackAsTheValueAndStaysOneAsciiToken) {
    py::object literal_eval = py::module_::import("ast").attr("literal_eval");
    py::object ascii = py::module_::import("builtins").attr("ascii");
    const char* values[] = {"", "/pets/{id}", "a'b\"c\\d", "line\nfeed\r\t\x01\x7f", "\")\nimport os#",
                            "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "lone \xed\xb2\x80 surrogate", "'''", "\\"};
    for (const char* v : values) {
        for (char quote : {'\'', '"'}) {
            std::string lit = python_literal(v, quote);
            EXPECT_EQ(lit.front(), quote);
            for (unsigned char c : lit) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << lit;
            EXPECT_EQ(orv::core::utf8(literal_eval(orv::core::pystr(lit))), v) << lit;
        }
        // The interpreter's own escaping: ascii() gives the same text where it picks the same quote.
        std::string own = orv::core::utf8(ascii(orv::core::pystr(v)));
        if (own.front() == '\'') EXPECT_EQ(python_literal(v), own);
    }
}

TEST(ParameterIdentifiers, PlainNamesStayAndTheRestGetFreeGeneratedOnes) {
    auto reserved = [](const std::string& id) { return id == "str" || id == "class" || id == "request"; };
    std::vector<std::string> names = {"petId", "item-id", "item_id", "str", "class", "request", "a b", "param_1",
                                      "\xc3\xa9", "9x", ""};
    std::vector<std::string> expected = {"petId", "item_id", "param_2", "param_3", "param_4", "param_5",
                                         "param_6", "param_1", "param_7", "param_8", "param_9"};
    EXPECT_EQ(parameter_identifiers(names, reserved), expected);
}

TEST(ParameterIdentifiers, KeywordsBuiltinsAndTheApplicationsNamesAreRefused) {
    EXPECT_TRUE(is_plain_identifier("_a1"));
    EXPECT_FALSE(is_plain_identifier("1a"));
    EXPECT_FALSE(is_plain_identifier("a-b"));
    EXPECT_FALSE(is_plain_identifier(""));
    EXPECT_NE(std::find(std::begin(kApplicationNames), std::end(kApplicationNames), "oa_schema"),
              std::end(kApplicationNames));
}

TEST(Placeholders, RenamedInOnePass) {
    Renames renames = {{"item-id", "item_id"}, {"a b", "param_1"}, {"param_1", "param_2"}};
    EXPECT_EQ(rename_placeholders("/x/{item-id}/{a b}/{param_1}/{other}/{", renames),
              "/x/{item_id}/{param_1}/{param_2}/{other}/{");
    EXPECT_EQ(rename_placeholders("{item-id}{item-id}", renames), "{item_id}{item_id}");
}

TEST(RoutePaths, OnlyWhatTheFrameworkLoads) {
    for (const char* ok : {"/k/a/{id}", "/k/{a}/{b:int}/{c:path}", "/k/{a-b}/{1a}/{a:}/{:a}", "/k/{a}x{b}", "/k/{"})
        EXPECT_NO_THROW(check_route_path(ok)) << ok;
    for (const char* bad : {"/k/{a:bad}", "/k/{a}/{a}", "/k/{a}/{a:int}"})
        EXPECT_THROW(check_route_path(bad), std::invalid_argument) << bad;
}

TEST(Templates, FillDoesNotSearchValuesForMarkers) {
    EXPECT_EQ(fill("a ${X} b ${Y}", {{"X", "${Y}"}, {"Y", "2"}}), "a ${Y} b 2");
    EXPECT_THROW(fill("${Z}", {{"X", "1"}}), std::logic_error);
    // Every marker of the embedded templates is one the generator fills.
    EXPECT_NO_THROW(fill(templates::api_route_py, {{"DECORATORS", ""}, {"PARAMETERS", ""}, {"PATH_CHECKS", ""},
                                                   {"KEY", ""}, {"PATH", ""}, {"METHOD", ""},
                                                   {"REQUIRED_MESSAGE", ""}}));
    EXPECT_EQ(templates::qaf_logging_conf.size(), 866u);
}
