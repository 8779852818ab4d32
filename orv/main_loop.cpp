#include "orv/main_loop.hpp"

#include "orv/event_collector_watch.hpp"
#include "orv/kt_exchange.hpp"
#include "orv/model_exchange.hpp"
#include "orv/request_files.hpp"
#include "orv/runtime.hpp"
#include "orv/stop_note.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/settings/clock.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/exchange/item_plan.hpp"
#include "orv_core/exchange/item_sync.hpp"

namespace orv::service {

namespace {

constexpr long long kOhlLoopInt = 3600;  // seconds between country-code refreshes

// One item: its hash is asked in every cycle; the item is downloaded when
// that hash is new, except a hash whose download failed before, which waits
// for its next attempt. What the synchronization came to is read here, once.
void synchronize(Service& s, Item& item, const std::string& prefix) {
    exchange::ItemPlan plan = exchange::plan_item(prefix + item.name, item.fname);
    py::str key = core::pystr(s.fw.key);
    exchange::SyncResult result = exchange::synchronize_item(
        plan, exchange::ItemTargets::of(item.fname, item.dirs), item.hashes.kept(),
        item.hashes.held(s.cycle).value_or(""), exchange::ApiCredentials{key, s.headers, s.fw.api_proxy}, s.log,
        s.conf.debug);
    switch (result.outcome) {
        case exchange::Synced::NoHash:  // asked again next cycle
        case exchange::Synced::Held: break;
        case exchange::Synced::Unchanged:
        case exchange::Synced::Installed:
        case exchange::Synced::NothingToInstall: item.hashes.installed(result.hash); break;
        case exchange::Synced::Failed: item.hashes.failed(result.hash, s.cycle); break;
    }
}

void clean_up(Service& s) {
    core::guarded(
        [&] {
            remove_old_request_files(s.paths.req_tmp_dir, core::wall_time(), [&](const std::string& path) {
                say(s.log, "info", "os",
                    core::fmt("Removed file {}: creation date greater than {} days",
                              {path, std::to_string(kRequestFileDays)}));
            });
        },
        [&](const std::string& err) {
            say(s.log, "error", "os", core::fmt("An error occurred while removing old files: {}", {err}));
        });
}

}  // namespace

void prepare_items(Service& s) {
    const Layout& p = s.paths;
    s.lists = {Item{"dyn_wl", p.dyn_wl_db}, Item{"dyn_bl", p.dyn_bl_db}, Item{"dyn_erl", p.dyn_erl_db},
               Item{"dyn_settings", p.dyn_settings_db}};
    s.openapi_items = {Item{"url", p.dyn_oa_db}, Item{"schemas", p.oa_schemas_fname}};
    s.nginx_items = {Item{"nginx", p.nginx_file}, Item{"vhost", p.nginx_vhost_file},
                     Item{"upstream", p.nginx_upstream_file},
                     Item{"dhparam", std::nullopt, {p.nginx_ssl_dh_dir}},
                     Item{"certificate", std::nullopt, {p.nginx_ssl_crt_dir, p.nginx_ssl_key_dir}}};
}

void run_cycle(Service& s) {
    const Layout& p = s.paths;
    pause_watching_event_collector(s, 10);
    ++s.cycle;
    refresh_stop_note_clock();
    // Measured on the monotonic clock: the date set back would stop the
    // hourly refresh until it caught up again, and set forward would run it early.
    long long ohl_ctime = static_cast<long long>(core::monotonic_time());
    if (ohl_ctime - s.ohl_btime > kOhlLoopInt) {
        bound("get_geocc")(p.dyn_cc_db, p.dyn_db_dir, s.geo_token, s.fw.sys_proxy, s.headers, s.log);
        s.ohl_btime = ohl_ctime;
    }

    std::string base_axo_uri = normalized_uri(s.fw.api_uri, "/get_");
    for (Item& item : s.lists) synchronize(s, item, base_axo_uri);
    for (Item& item : s.openapi_items) synchronize(s, item, s.uris.get_oa_base_uri);

    bound("api_generator")(p.oa_schemas_fname, p.api_app_fname, p.api_schemas_fname, s.log);
    bound("start_qaf")(s.log);

    if (py::bool_(bound("get_url_status")(s.uris.get_nginx_status_uri, s.headers, s.fw.api_proxy, s.log))) {
        std::string nginx_base_uri = normalized_uri(s.fw.api_uri, "/nginx/get_");
        for (Item& item : s.nginx_items) synchronize(s, item, nginx_base_uri);
    }

    if (py::bool_(s.mlvh_list)) exchange_kt(s);
    exchange_models(s);
    clean_up(s);
}

}  // namespace orv::service
