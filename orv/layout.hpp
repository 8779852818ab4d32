#pragma once
// The host's file layout: the configuration base directory chosen by host
// type, every path derived from it, and the directories and empty files the
// service creates at start-up.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace orv::service {

namespace py = pybind11;

struct Layout {
    std::string uuid_file;  // the machine-id file
    std::string conf_base_dir;
    std::string qwaf_global_dir, orv_conf_file, qwaf_conf_file;
    std::string qaf_dir, qaf_fname, qaf_log_fname, api_app_fname, api_schemas_fname;
    std::string models_dir, ml_fnames, kt_fname;
    std::string dyn_db_dir, dyn_cc_db, dyn_wl_db, dyn_bl_db, dyn_erl_db, dyn_settings_db, dyn_oa_db;
    std::string orv_oa_dir, oa_schemas_fname;
    std::string nginx_inc_file, nginx_base_dir, nginx_file, nginx_vhost_file, nginx_upstream_file;
    std::string nginx_ssl_dir, nginx_ssl_dh_dir, nginx_ssl_crt_dir, nginx_ssl_key_dir;
    std::string tmp_dir, req_tmp_dir;
    std::vector<std::string> orv_dirs, orv_files;  // created when missing, in this order
};

// Host detection: the Linux paths, or the FreeBSD ones when "/etc/os-release"
// mentions freebsd; settings.conf_base_dir, when set, replaces the base
// directory. An unreadable "/etc/os-release" is logged and the Linux paths stay.
Layout detect_host(py::handle log);

// Every path below the base directory, and the two creation lists.
void derive_paths(Layout& l);

// Creates each missing directory (one level), then each missing file
// (empty). A failure is logged as fatal and followed by the self-restart;
// then the next entry is handled.
void create_missing(const Layout& l, py::handle log);

}  // namespace orv::service
