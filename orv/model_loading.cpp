#include "orv/model_loading.hpp"

#include <algorithm>

#include "orv/model_files.hpp"
#include "orv/runtime.hpp"
#include "orv_core/core/files.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/log.hpp"

namespace orv::service {

namespace {

bool non_empty_map(py::handle v) { return PyDict_Check(v.ptr()) && PyDict_Size(v.ptr()) > 0; }

}  // namespace

void load_models(Service& s) {
    const Layout& p = s.paths;
    s.mlvh_list = bound("get_vhosts_list")(s.mlvh_list, s.uris.get_vhosts_uri, s.fw.key, s.fw.api_proxy,
                                           s.headers, s.log, s.debug());
    if (!py::bool_(s.mlvh_list)) return;
    s.models_dict = bound("get_models_dict")(p.models_dir, s.log)[py::int_(1)];
    py::object vhost_normalization = bound("vhost_normalization");
    py::object load = bound("load");
    for (py::handle entry : s.mlvh_list) {
        std::string name = core::str_of(vhost_normalization(entry, s.log));
        std::vector<std::string> listing = matching_files(p.models_dir, "*.ml");
        std::string rf_f = core::path_join(p.models_dir, name + "_rf.ml");
        std::string vect_f = core::path_join(p.models_dir, name + "_vect.ml");
        core::guarded(
            [&] {
                auto listed = [&](const std::string& f) {
                    return std::find(listing.begin(), listing.end(), f) != listing.end();
                };
                if (!listed(rf_f) || !listed(vect_f)) return;
                py::object rf_d = load(rf_f, s.log);
                py::object vect_d = load(vect_f, s.log);
                if (!non_empty_map(rf_d) || !non_empty_map(vect_d)) return;
                s.models_vh.append(entry);
                s.rf.append(rf_d);
                s.vect.append(vect_d);
                s.is_predicting = true;
            },
            [&](const std::string& err) {
                std::string e = core::str_of(entry);
                say(s.log, "error", "ml",
                    core::fmt("An error occurred while loading models for virtual host {}: {}", {e, err}));
                say(s.log, "error", "ml", core::fmt("Re-train the models for virtual host {}", {e}));
            });
    }
    if ((py::len(s.rf) == 0 || py::len(s.vect) == 0) && s.conf.debug)
        say(s.log, "debug", "ml", "Models have not been loaded");
}

}  // namespace orv::service
