// The pieces that keep document values out of the generated program as code:
// string literals, parameter identifiers, route templates, the order of
// routes and template filling.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <algorithm>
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

namespace {
bool reserved_word(const std::string& id) { return id == "id" || id == "class"; }
}  // namespace

TEST(RouteTemplates, EveryPlaceholderStandsAsItsIdentifier) {
    struct Case {
        const char* path;
        std::vector<std::string> declared;
        const char* route_path;
        Renames identifiers;
    };
    const Case cases[] = {
        {"/a/{petId}", {"petId"}, "/a/{petId}", {{"petId", "petId"}}},
        // The path's own placeholders count as used, declared or not.
        {"/a/{id}/{param_1}", {"id"}, "/a/{param_2}/{param_1}", {{"id", "param_2"}, {"param_1", "param_1"}}},
        {"/b/{item-id}/{item_id}", {"item-id"}, "/b/{item_id}/{param_1}",
         {{"item-id", "item_id"}, {"item_id", "param_1"}}},
        // A placeholder in every form it takes: with a convertor, or a declared name holding "}" or ":".
        {"/c/{id:path}", {"id"}, "/c/{param_1}", {{"id", "param_1"}}},
        {"/c/{v:bad}/{w:int}", {}, "/c/{param_1}/{param_2}", {{"v:bad", "param_1"}, {"w:int", "param_2"}}},
        {"/d/{a}b}/{x:y}", {"a}b", "x:y"}, "/d/{param_1}/{param_2}", {{"a}b", "param_1"}, {"x:y", "param_2"}}},
        {"/e/{x{y}.{ext}", {"x{y"}, "/e/{param_1}.{ext}", {{"x{y", "param_1"}, {"ext", "ext"}}},
        // A declared name that is not in the path renames nothing.
        {"/f/{a}", {"b"}, "/f/{a}", {{"a", "a"}}},
        {"/g/a}", {}, "/g/a}", {}},
        // A name that stands twice: an identifier for each place.
        {"/h/{v}/b/{v}", {"v"}, "/h/{v}/b/{param_1}", {{"v", "v"}, {"v", "param_1"}}},
    };
    for (const auto& c : cases) {
        RouteTemplate t = route_template(c.path, c.declared, reserved_word);
        EXPECT_EQ(t.path, c.route_path) << c.path;
        EXPECT_EQ(t.identifiers, c.identifiers) << c.path;
    }
    // What the framework would misread is refused.
    for (const char* bad : {"/k/{", "/k/{}", "/k/{a/b}"})
        EXPECT_THROW(route_template(bad, {}, reserved_word), std::invalid_argument) << bad;
}

TEST(RouteOrder, ConcretePathsBeforeTemplatedOnes) {
    std::vector<std::string> paths = {"/business_services/{id}", "/v2/Flows/{Sid}", "/files/{name}",
                                      "/business_services/impactors", "/v2/Flows/Validate", "/files/{name}.json",
                                      "/a/{x}/c", "/a/b/{y}", "/a/{x}/", "/a/b"};
    std::stable_sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) {
        return route_order_key(a, {}) < route_order_key(b, {});
    });
    auto before = [&](const char* first, const char* second) {
        return std::find(paths.begin(), paths.end(), first) < std::find(paths.begin(), paths.end(), second);
    };
    EXPECT_TRUE(before("/business_services/impactors", "/business_services/{id}"));
    EXPECT_TRUE(before("/v2/Flows/Validate", "/v2/Flows/{Sid}"));
    EXPECT_TRUE(before("/files/{name}.json", "/files/{name}"));
    EXPECT_TRUE(before("/a/b/{y}", "/a/{x}/c"));
    EXPECT_TRUE(before("/a/b", "/a/{x}/"));  // "/a/{x}" is declared too, as its trailing-slash variant
    // A segment is ranked by the placeholders the document declares.
    EXPECT_EQ(route_order_key("/f/{a}{b}", {"a}{b"}), (std::vector<int>{0, 0, 2}));
    EXPECT_EQ(route_order_key("/f/{a}{b}", {}), (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(route_order_key("/f/{x}.json", {"x"}), (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(route_order_key("/f/{id:path}/", {"id"}), (std::vector<int>{0, 0, 2, 0}));
}

TEST(Templates, FillDoesNotSearchValuesForMarkers) {
    EXPECT_EQ(fill("a ${X} b ${Y}", {{"X", "${Y}"}, {"Y", "2"}}), "a ${Y} b 2");
    EXPECT_THROW(fill("${Z}", {{"X", "1"}}), std::logic_error);
    // Every marker of the embedded templates is one the generator fills.
    EXPECT_NO_THROW(fill(templates::api_route_slash_variant_py, {{"ROUTE_PATH", ""}, {"METHODS", ""}}));
    EXPECT_NO_THROW(fill(templates::api_route_py, {{"DECORATORS", ""}, {"PARAMETERS", ""}, {"PATH_CHECKS", ""},
                                                   {"KEY", ""}, {"PATH", ""}, {"METHOD", ""},
                                                   {"PATH_TEXTS", ""}}));
    EXPECT_EQ(templates::qaf_logging_conf.size(), 866u);
}

TEST(Templates, EveryNameOfTheCommonPartIsKeptFromParameters) {
    // A path parameter declared under one of these names would shadow it in the route function.
    py::dict globals;
    py::exec(fill(templates::api_common_py, {{"SCHEMAS_FNAME", "'/dev/null'"}, {"OAS30_KEYS", "'k'"}}), globals);
    for (auto item : globals) {
        std::string name = orv::core::utf8(item.first);
        if (name.rfind("__", 0) == 0) continue;
        EXPECT_NE(std::find(std::begin(kApplicationNames), std::end(kApplicationNames), name),
                  std::end(kApplicationNames))
            << name;
    }
}
