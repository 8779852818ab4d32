// How each firewall-API item is synchronized: the plan decided from its URL
// and its target file.
#include <gtest/gtest.h>

#include "orv_core/exchange/item_plan.hpp"

using namespace orv::exchange;

namespace {

const std::string kApi = "https://api.test/qw-api";
const std::string kConf = "/etc/nginx/qwaf/conf";

struct Case {
    std::string url;
    std::optional<std::string> target;
    ItemKind kind;
    Route route;
    AfterChange after;
    std::string download_url;  // "" when it is the URL itself
    bool key_as_json = false;
    bool hash_answer_json = false;
    bool refuse_status = false;
    bool refuse_blank = false;
};

std::string name_of(ItemKind kind) {
    switch (kind) {
        case ItemKind::Settings: return "settings";
        case ItemKind::OpenApi: return "openapi";
        case ItemKind::Certificates: return "certificates";
        case ItemKind::Dhparams: return "dhparams";
        case ItemKind::NginxPiece: return "nginx piece";
        case ItemKind::List: return "list";
    }
    return "?";
}

}  // namespace

TEST(ItemPlan, EveryItemOfTheMainLoop) {
    using K = ItemKind;
    using R = Route;
    using A = AfterChange;
    const std::string db = kConf + "/global/db/";
    const std::vector<Case> cases = {
        {kApi + "/get_dyn_wl", db + "wl.db", K::List, R::SharedInstaller, A::ReloadNginx, ""},
        {kApi + "/get_dyn_bl", db + "bl.db", K::List, R::SharedInstaller, A::ReloadNginx, ""},
        {kApi + "/get_dyn_erl", db + "erl.db", K::List, R::SharedInstaller, A::ReloadNginx, ""},
        {kApi + "/get_dyn_settings", db + "settings.db", K::Settings, R::SharedInstaller, A::ReloadNginx, ""},
        {kApi + "/get_openapi_url", db + "openapi.db", K::OpenApi, R::SharedInstaller, A::ReloadNginx, "", true},
        {kApi + "/get_openapi_schemas", kConf + "/openapi/openapi_schemas.json", K::OpenApi, R::WholeReplacement,
         A::RestartApiFirewall, "", true},
        {kApi + "/nginx/get_nginx", kConf + "/nginx/nginx.conf", K::NginxPiece, R::WholeReplacement, A::Nothing,
         kApi + "/nginx/get_nginx?format=nginx", false, true, true, true},
        {kApi + "/nginx/get_vhost", kConf + "/nginx/vhost.conf", K::NginxPiece, R::WholeReplacement, A::Nothing,
         kApi + "/nginx/get_vhost?format=nginx", false, true, true, false},
        {kApi + "/nginx/get_upstream", kConf + "/nginx/upstream.conf", K::NginxPiece, R::WholeReplacement,
         A::Nothing, kApi + "/nginx/get_upstream?format=nginx", false, true, true, false},
        {kApi + "/nginx/get_dhparam", std::nullopt, K::Dhparams, R::Records, A::ReloadNginx, "", false, true},
        {kApi + "/nginx/get_certificate", std::nullopt, K::Certificates, R::Records, A::ReloadNginx, "", false,
         true},
    };
    for (const auto& c : cases) {
        ItemPlan plan = plan_item(c.url, c.target);
        EXPECT_EQ(name_of(plan.kind), name_of(c.kind)) << c.url;
        EXPECT_EQ(plan.route, c.route) << c.url;
        EXPECT_EQ(plan.after, c.after) << c.url;
        EXPECT_EQ(plan.hash_url, c.url + "_hash") << c.url;
        EXPECT_EQ(plan.download_url, c.download_url.empty() ? c.url : c.download_url) << c.url;
        EXPECT_EQ(plan.key_as_json, c.key_as_json) << c.url;
        EXPECT_EQ(plan.hash_answer_json, c.hash_answer_json) << c.url;
        EXPECT_EQ(plan.refuse_status, c.refuse_status) << c.url;
        EXPECT_EQ(plan.refuse_blank, c.refuse_blank) << c.url;
    }
}

// The tests as the exchange takes them, on URLs and targets the main loop
// never hands over.
TEST(ItemPlan, OrderOfTheTests) {
    // The target decides the settings item before any test of the URL.
    EXPECT_EQ(name_of(plan_item(kApi + "/nginx/get_vhost", "/x/settings.db").kind), "settings");
    // ... but only a target: no file, no settings item.
    EXPECT_EQ(name_of(plan_item(kApi + "/get_dyn_settings", std::nullopt).kind), "list");
    // Only a URL that ends with a piece's path asks for the nginx format.
    auto inner = plan_item(kApi + "/nginx/get_vhost/x", kConf + "/nginx/vhost.conf");
    EXPECT_EQ(name_of(inner.kind), "nginx piece");
    EXPECT_EQ(inner.download_url, kApi + "/nginx/get_vhost/x");
    // The shared installer takes exactly the files under the db directory.
    EXPECT_EQ(plan_item(kApi + "/get_dyn_wl", "/srv/wl.db").route, Route::WholeReplacement);
    EXPECT_EQ(plan_item(kApi + "/get_dyn_wl", "/srv/wl.db").after, AfterChange::Nothing);
    EXPECT_EQ(plan_item(kApi + "/get_openapi_schemas", "/srv/qwaf/conf/global/db/s.json").after,
              AfterChange::ReloadNginx);
    // The hash answer's form follows the hash URL, as its reader sees it.
    EXPECT_TRUE(plan_item("https://api.test/nginx/get", "/srv/x").hash_answer_json);
    EXPECT_EQ(plan_item("", std::nullopt).hash_url, "_hash");
}
