/*
 * Turns an item's URL and optional target path into an ItemPlan through ordered substring tests.
 * HandedPath keeps a path's conversion error until path() is called, and ItemTargets::of builds
 * targets for callers whose paths are already strings.
 */
#include "orv_core/exchange/item_plan.hpp"

#include <stdexcept>

#include "orv_core/core/text/text.hpp"

namespace orv::exchange {

namespace {

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The order matters: a record URL such as "/nginx/get_certificate" also contains "/nginx/get_", so
// the record tests must come before the nginx-piece test, and a "settings.db" target wins over any
// URL.
ItemKind kind_of(std::string_view url, const std::optional<std::string>& target) {
    if (target && core::contains(*target, "settings.db")) return ItemKind::Settings;
    if (core::contains(url, "/get_openapi_")) return ItemKind::OpenApi;
    if (core::contains(url, "/nginx/get_certificate")) return ItemKind::Certificates;
    if (core::contains(url, "/nginx/get_dhparam")) return ItemKind::Dhparams;
    if (core::contains(url, "/nginx/get_")) return ItemKind::NginxPiece;
    return ItemKind::List;
}

}  // namespace

const std::string& HandedPath::path() const {
    if (!usable_) throw std::runtime_error(error_);
    return path_;
}

ItemTargets ItemTargets::of(const std::optional<std::string>& file, const std::vector<std::string>& dirs) {
    // With no file, path() later throws "the item has no file", and messages show the file as
    // "None".
    ItemTargets targets{file ? HandedPath(*file) : HandedPath::unusable("the item has no file"),
                        file.value_or("None"), {}};
    for (const auto& dir : dirs) targets.dirs.emplace_back(dir);
    return targets;
}

bool hash_answer_is_json(std::string_view hash_url) { return core::contains(hash_url, "/nginx/get_"); }

ItemPlan plan_item(std::string_view url, const std::optional<std::string>& target) {
    ItemPlan plan;
    plan.kind = kind_of(url, target);
    // For example, ".../nginx/get_vhost" gives the hash URL ".../nginx/get_vhost_hash" and the
    // download URL ".../nginx/get_vhost?format=nginx".
    plan.hash_url = std::string(url) + "_hash";
    plan.download_url = std::string(url);
    for (std::string_view piece : {"/nginx/get_nginx", "/nginx/get_vhost", "/nginx/get_upstream"})
        if (ends_with(url, piece)) plan.download_url += "?format=nginx";
    plan.key_as_json = core::contains(url, "/get_openapi_");
    // Tested on hash_url, which still contains "/nginx/get_" because the suffix is only appended.
    plan.hash_answer_json = hash_answer_is_json(plan.hash_url);
    plan.refuse_status = plan.kind == ItemKind::NginxPiece;
    plan.refuse_blank = plan.refuse_status && ends_with(url, "/nginx/get_nginx");
    if (plan.kind == ItemKind::Certificates || plan.kind == ItemKind::Dhparams) {
        plan.route = Route::Records;
        plan.after = AfterChange::ReloadNginx;
    } else if (target && core::contains(*target, "/qwaf/conf/global/db/")) {
        plan.route = Route::SharedInstaller;
        plan.after = AfterChange::ReloadNginx;
    } else {
        plan.route = Route::WholeReplacement;
        plan.after = core::contains(url, "/get_openapi_schemas") ? AfterChange::RestartApiFirewall : AfterChange::Nothing;
    }
    return plan;
}

}  // namespace orv::exchange
