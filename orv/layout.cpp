/*
 * Works out where the service keeps its files and makes sure they exist. detect_host picks the
 * base directory and machine-id file by host type, with a non-empty configured base directory
 * taking precedence. derive_paths then fills every other path from that base and builds the two
 * creation lists. create_missing walks those lists. The calls must come in that order:
 * derive_paths reads conf_base_dir, and create_missing reads the lists derive_paths fills.
 */
#include "orv/layout.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "orv/runtime.hpp"
#include "orv_core/core/files/files.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/text/text.hpp"

namespace orv::service {

namespace {

constexpr const char* kOsRelease = "/etc/os-release";

void create_dir(const std::string& path) {
    // mkdir makes one level only, so every parent must already exist. The base directory and its
    // "conf" subdirectory are created nowhere here. The mode is reduced by the process umask.
    if (::mkdir(path.c_str(), 0777) != 0) throw core::OsError(errno, path);
}

void create_empty_file(const std::string& path) { write_file(path, ""); }

template <class Create>
void create_each(const std::vector<std::string>& paths, const char* tmpl, Create create, py::handle log) {
    for (const auto& path : paths) {
        // An entry already present is skipped, of whatever kind, so a restart leaves existing
        // files and their contents alone.
        if (exists(path)) continue;
        // When create throws, failure_of yields its error text. After the self-restart call
        // returns, the loop goes on with the next path.
        if (auto err = core::failure_of([&] { create(path); })) {
            say(log, "fatal", "os", core::fmt(tmpl, {path, *err}));
            self_restart(log, "info");
        }
    }
}

}  // namespace

Layout detect_host(py::handle log) {
    Layout l;
    l.uuid_file = "/etc/machine-id";
    l.conf_base_dir = "/etc/nginx/qwaf";
    if (exists(kOsRelease)) {
        core::guarded(
            [&] {
                // The whole file is lowercased and searched, so "freebsd" anywhere in it, for
                // example in ID=freebsd, selects the FreeBSD paths.
                if (core::ascii_lower(core::utf8(read_text(kOsRelease))).find("freebsd") != std::string::npos) {
                    l.conf_base_dir = "/usr/local/etc/nginx/qwaf";
                    l.uuid_file = "/var/lib/dbus/machine-id";
                }
            },
            [&](const std::string& err) {
                // On a read or decode failure the Linux defaults set above remain.
                say(log, "error", "os", core::fmt("An error occurred while processing {}: {}", {kOsRelease, err}));
            });
    }
    // Applied after detection, so a set value wins on either host type; uuid_file still follows
    // the detected host.
    std::string configured = core::settings().conf_base_dir;
    if (!configured.empty()) l.conf_base_dir = configured;
    return l;
}

void derive_paths(Layout& l) {
    auto join = core::path_join;
    const std::string& b = l.conf_base_dir;
    l.qwaf_global_dir = join(b, "conf/global");
    l.orv_conf_file = join(b, "orv.conf");
    l.qwaf_conf_file = join(l.qwaf_global_dir, "qwaf.conf");
    l.qaf_dir = join(b, "qaf");
    l.qaf_fname = join(l.qaf_dir, "qaf.py");
    l.qaf_log_fname = join(l.qaf_dir, "logging.conf");
    l.api_app_fname = join(l.qaf_dir, "api.py");
    l.api_schemas_fname = join(l.qaf_dir, "schemas.json");
    l.models_dir = join(b, "ml");
    // This is a glob pattern, not a file, and so it is in neither creation list.
    l.ml_fnames = join(l.models_dir, "*.ml");
    l.kt_fname = join(l.models_dir, "kt.json");
    l.dyn_db_dir = join(l.qwaf_global_dir, "db");
    l.dyn_cc_db = join(l.dyn_db_dir, "cc.db");
    l.dyn_wl_db = join(l.dyn_db_dir, "wl.db");
    l.dyn_bl_db = join(l.dyn_db_dir, "bl.db");
    l.dyn_erl_db = join(l.dyn_db_dir, "erl.db");
    l.dyn_settings_db = join(l.dyn_db_dir, "settings.db");
    l.dyn_oa_db = join(l.dyn_db_dir, "openapi.db");
    l.orv_oa_dir = join(b, "conf/openapi");
    l.oa_schemas_fname = join(l.orv_oa_dir, "openapi_schemas.json");
    l.nginx_inc_file = join(l.qwaf_global_dir, "nginx-inc.conf");
    l.nginx_base_dir = join(b, "conf/nginx");
    l.nginx_file = join(l.nginx_base_dir, "nginx.conf");
    l.nginx_vhost_file = join(l.nginx_base_dir, "vhost.conf");
    l.nginx_upstream_file = join(l.nginx_base_dir, "upstream.conf");
    l.nginx_ssl_dir = join(l.nginx_base_dir, "ssl");
    l.nginx_ssl_dh_dir = join(l.nginx_ssl_dir, "dhparam");
    l.nginx_ssl_crt_dir = join(l.nginx_ssl_dir, "certs");
    l.nginx_ssl_key_dir = join(l.nginx_ssl_dir, "private");
    l.tmp_dir = join(l.models_dir, "tmp");
    l.req_tmp_dir = join(l.tmp_dir, "requests");

    // The database directory too: without it every database file fails, and
    // so would every start after it.
    l.orv_dirs = {l.models_dir,       l.tmp_dir,           l.req_tmp_dir,      l.qwaf_global_dir,
                  l.dyn_db_dir,       l.qaf_dir,           l.orv_oa_dir,       l.nginx_base_dir,
                  l.nginx_ssl_dir,    l.nginx_ssl_dh_dir,  l.nginx_ssl_crt_dir, l.nginx_ssl_key_dir};
    // orv_conf_file, qwaf_conf_file and ml_fnames are left out, so start-up never creates them
    // empty.
    l.orv_files = {// the API firewall's files and kt.json
                   l.qaf_fname, l.qaf_log_fname, l.api_app_fname, l.api_schemas_fname, l.oa_schemas_fname,
                   l.kt_fname,
                   // the databases
                   l.dyn_cc_db, l.dyn_wl_db, l.dyn_bl_db, l.dyn_erl_db, l.dyn_settings_db, l.dyn_oa_db,
                   // the nginx pieces
                   l.nginx_inc_file, l.nginx_file, l.nginx_vhost_file, l.nginx_upstream_file};
}

void create_missing(const Layout& l, py::handle log) {
    // Directories come first because every file in orv_files lives in one of them.
    create_each(l.orv_dirs, "An error occurred while creating directory {}: {}", create_dir, log);
    create_each(l.orv_files, "An error occurred while creating file {}: {}", create_empty_file, log);
}

}  // namespace orv::service
