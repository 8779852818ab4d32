#include "orv/main_loop.hpp"

#include "orv/kt_exchange.hpp"
#include "orv/model_exchange.hpp"
#include "orv/request_files.hpp"
#include "orv/runtime.hpp"
#include "orv_core/core/clock.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/log.hpp"

namespace orv::service {

namespace {

constexpr long long kOhlLoopInt = 3600;  // seconds between country-code refreshes

// One item: the hash is kept only when the synchronization returns one, which
// it does once the item is installed (or unchanged, or the back end holds
// nothing to install); anything else keeps the previous hash. A failed
// download (the empty text) leaves the item alone until its retry schedule
// allows the next attempt; no hash at all (False) asks again next cycle.
void synchronize(Service& s, Item& item, const std::string& prefix) {
    if (!item.retry.due(s.cycle)) return;
    py::object result = bound("axo_oa_nginx_processing")(item.hash, item.fname, item.fdir, prefix + item.name,
                                                         s.fw.key, s.headers, s.fw.api_proxy, s.log, s.debug());
    if (!PyUnicode_Check(result.ptr())) return;
    if (PyUnicode_GetLength(result.ptr()) > 0) {
        item.hash = result;
        item.retry.succeeded();
    } else {
        item.retry.failed(s.cycle);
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
    auto path = [](const std::string& v) { return py::object(py::str(v)); };
    py::object global_dir = path(p.qwaf_global_dir);
    s.lists = {Item{"dyn_wl", path(p.dyn_wl_db), global_dir}, Item{"dyn_bl", path(p.dyn_bl_db), global_dir},
               Item{"dyn_erl", path(p.dyn_erl_db), global_dir},
               Item{"dyn_settings", path(p.dyn_settings_db), global_dir}};
    s.openapi_items = {Item{"url", path(p.dyn_oa_db), global_dir},
                       Item{"schemas", path(p.oa_schemas_fname), global_dir}};
    s.nginx_items = {Item{"nginx", path(p.nginx_file), path(p.nginx_base_dir)},
                     Item{"vhost", path(p.nginx_vhost_file), path(p.nginx_base_dir)},
                     Item{"upstream", path(p.nginx_upstream_file), path(p.nginx_base_dir)},
                     Item{"dhparam", py::none(), path(p.nginx_ssl_dh_dir)}};
    s.certificates = {"certificate", py::none(), py::list()};
}

void run_cycle(Service& s) {
    const Layout& p = s.paths;
    core::sleep_for(10);
    ++s.cycle;
    long long ohl_ctime = static_cast<long long>(core::wall_time());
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
        // The certificate item gets a new list of its two directories each time.
        py::list cert_dirs;
        cert_dirs.append(p.nginx_ssl_crt_dir);
        cert_dirs.append(p.nginx_ssl_key_dir);
        s.certificates.fdir = cert_dirs;
        synchronize(s, s.certificates, nginx_base_uri);
    }

    if (py::bool_(s.mlvh_list)) exchange_kt(s);
    exchange_models(s);
    clean_up(s);
}

}  // namespace orv::service
