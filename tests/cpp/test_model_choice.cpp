// Which entry of the ordered list of ML virtual hosts a request's host gets.
#include <gtest/gtest.h>

#include "orv_core/ml_service/model_choice.hpp"

using orv::ml_service::choose_entry;

namespace {
struct ChoiceCase {
    std::string host;
    std::vector<std::string> list;
    std::string chosen;  // "" when none
    std::string vhost;   // the host as the www rule left it
};
}  // namespace

TEST(ModelChoice, Table) {
    const std::vector<ChoiceCase> cases = {
        {"site.test", {"site.test"}, "site.test", "site.test"},
        {"www.site.test", {"site.test"}, "site.test", "site.test"},
        {"www.site.test", {"www.site.test", "site.test"}, "www.site.test", "www.site.test"},
        {"shop.site.test", {".site.test"}, ".site.test", "shop.site.test"},
        {"site.test", {".site.test"}, ".site.test", "site.test"},
        {"site.test", {"*.site.test"}, "", "site.test"},
        {"a.site.test", {"*.site.test"}, "*.site.test", "a.site.test"},
        {"a.site.test.other.test", {".site.test"}, ".site.test", "a.site.test.other.test"},
        {"x.www.site.test", {"site.test"}, "", "x.site.test"},
        {"anything", {"other.test", "*"}, "*", "anything"},
        {"www.a.www.b", {"*"}, "*", "a.b"},                       // every "www." goes
        {"Site.Test", {"site.test"}, "", "Site.Test"},             // no case folding
        {"a.test", {}, "", "a.test"},
        {"other", {"site.test", "www.x"}, "", "other"},           // the last entry's rule stays
    };
    for (const auto& c : cases) {
        auto r = choose_entry(c.list, c.host);
        std::string chosen = r.entry ? c.list[*r.entry] : "";
        EXPECT_EQ(chosen, c.chosen) << c.host;
        EXPECT_EQ(r.vhost, c.vhost) << c.host;
    }
}

TEST(ModelChoice, FirstMatchDecides) {
    auto r = choose_entry({"site.test", ".site.test", "*"}, "site.test");
    ASSERT_TRUE(r.entry);
    EXPECT_EQ(*r.entry, 0u);
}
