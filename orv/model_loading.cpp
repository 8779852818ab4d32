#include "orv/model_loading.hpp"

#include <algorithm>
#include <optional>

#include "orv/model_exchange.hpp"
#include "orv/model_files.hpp"
#include "orv/runtime.hpp"
#include "orv_core/core/files/files.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/text/text.hpp"

namespace orv::service {

namespace {

constexpr const char* kNotLoaded = "An error occurred while loading models for virtual host {}: {}";

bool non_empty_map(py::handle v) { return PyDict_Check(v.ptr()) && PyDict_Size(v.ptr()) > 0; }

// The text a pair classifies to show that its two maps fit: one a request
// can give its models, whose items are longer than 3 characters.
constexpr const char* kProbeItem = "probe";

// Why the classifier map `rf` and the vectorizer map `vect` cannot work
// together, or nothing: a zone that only one of them has, or a zone whose
// classifier cannot take what its vectorizer gives (a vectorizer trained
// with another vocabulary than the classifier's, say). Each zone's pair
// classifies one ordinary item, once, as a request would have it classified.
std::optional<std::string> misfit(const py::dict& rf, const py::dict& vect) {
    py::list zones;
    for (auto item : rf) zones.append(item.first);
    for (auto item : vect)
        if (!rf.contains(item.first)) zones.append(item.first);
    for (py::handle zone : zones) {
        std::string z = core::shown_value(zone);  // a key of a map the back end sent
        if (!rf.contains(zone)) return "the classifier map has no zone " + z;
        if (!vect.contains(zone)) return "the vectorizer map has no zone " + z;
        auto err = core::failure_of([&] {
            py::list probe;
            probe.append(py::str(kProbeItem));
            rf[zone].attr("predict")(vect[zone].attr("transform")(probe));
        });
        if (err) return "zone " + z + ": " + *err;  // an error's text comes shortened
    }
    return std::nullopt;
}

// The inventory without the models that may be mixed pairs: the back end
// then sends them again, and their install can be completed.
void leave_out(py::object& models_dict, const UnfinishedInstall& unfinished) {
    py::list keys = py::list(models_dict);
    for (py::handle key : keys)
        if (unfinished.mixes(core::fs_path(key))) models_dict.attr("pop")(key);
}

}  // namespace

void load_models(Service& s) {
    const Layout& p = s.paths;
    UnfinishedInstall unfinished = recover_model_install(s);
    s.mlvh_list = bound("get_vhosts_list")(s.mlvh_list, s.uris.get_vhosts_uri, s.fw.key, s.fw.api_proxy,
                                           s.headers, s.log, s.debug());
    if (!py::bool_(s.mlvh_list)) return;
    s.models_dict = bound("get_models_dict")(p.models_dir, s.log)[py::int_(1)];
    py::object vhost_normalization = bound("vhost_normalization");
    py::object load = bound("load");
    for (py::handle entry : s.mlvh_list) {
        py::object model_name = vhost_normalization(entry, s.log);
        std::string name = core::str_of(model_name);
        std::vector<std::string> listing = matching_files(p.models_dir, "*.ml");
        std::string rf_f = core::path_join(p.models_dir, name + "_rf.ml");
        std::string vect_f = core::path_join(p.models_dir, name + "_vect.ml");
        core::guarded(
            [&] {
                auto listed = [&](const std::string& f) {
                    return std::find(listing.begin(), listing.end(), f) != listing.end();
                };
                if (!listed(rf_f) || !listed(vect_f)) return;
                // A pair is used whole or not at all: one error names it,
                // and its hosts are answered as hosts without models.
                std::string fs_name = core::fs_path(model_name);
                if (unfinished.mixes(fs_name)) {
                    say(s.log, "error", "ml",
                        core::fmt(kNotLoaded, {core::shortened(core::str_of(entry)),
                                               rf_f + " and " + vect_f + " may be a mixed pair: the installation in " +
                                                   unfinished.staging + " could not be completed"}));
                    return;
                }
                py::object rf_d = load(rf_f, s.log);
                py::object vect_d = load(vect_f, s.log);
                if (!non_empty_map(rf_d) || !non_empty_map(vect_d)) return;
                if (auto why = misfit(py::reinterpret_borrow<py::dict>(rf_d), py::reinterpret_borrow<py::dict>(vect_d))) {
                    say(s.log, "error", "ml",
                        core::fmt(kNotLoaded, {core::shortened(core::str_of(entry)),
                                               rf_f + " and " + vect_f + " do not fit each other: " + *why}));
                    return;
                }
                s.models_vh.append(entry);
                s.rf.append(rf_d);
                s.vect.append(vect_d);
                s.is_predicting = true;
            },
            [&](const std::string& err) {
                std::string e = core::shortened(core::str_of(entry));
                say(s.log, "error", "ml", core::fmt(kNotLoaded, {e, err}));
                say(s.log, "error", "ml", core::fmt("Re-train the models for virtual host {}", {e}));
            });
    }
    leave_out(s.models_dict, unfinished);
    if ((py::len(s.rf) == 0 || py::len(s.vect) == 0) && s.conf.debug)
        say(s.log, "debug", "ml", "Models have not been loaded");
}

}  // namespace orv::service
