/*
 * Registers the analysis functions on the Python module: the per-request worker, the per-zone
 * classifier, fetching and ordering the virtual-host list, and the model inventory. Every
 * definition names its arguments with py::arg, so Python callers may pass them by keyword, and
 * carries its docstring.
 */
#include "orv_core/analysis/attack_analysis.hpp"
#include "orv_core/analysis/models_inventory.hpp"
#include "orv_core/analysis/vhosts_list.hpp"
#include "orv_core/analysis/worker.hpp"
#include "orv_core/binders.hpp"

namespace orv {

// pybind11 rejects at compile time a py::arg count that differs from the bound function's
// parameter count, so a new parameter needs its py::arg here in the same position.
void bind_analysis(py::module_& m) {
    m.def("ai_processing", &analysis::ai_processing, py::arg("q"), py::arg("jdata"),
          py::arg("request_id"), py::arg("vhost"), py::arg("qw_resp_3"), py::arg("qw_resp_4"),
          py::arg("oa_result"), py::arg("ml_vhost"), py::arg("rf"), py::arg("vect"),
          py::arg("log"), py::arg("debug"),
          "Analyses one request with the virtual host's models and puts exactly one analysis "
          "reply (bytes) on q; a training record goes to q_kt when the verdicts call for one.");
    // Only the per-zone classifier is exported; analyse_zone, which wraps it with the memory guard
    // and the result bookkeeping, is not bound.
    m.def("attack_analysis", &analysis::attack_analysis, py::arg("rf"), py::arg("vect"),
          py::arg("request_id"), py::arg("vhost"), py::arg("z"), py::arg("data_list"),
          py::arg("log"), py::arg("debug"),
          "Classifies one zone's items; returns (res, res_list) with the items labelled 1.");
    m.def("get_vhosts_list", &analysis::get_vhosts_list, py::arg("mlvh_list_prev"), py::arg("url"),
          py::arg("key"), py::arg("api_proxy"), py::arg("headers"), py::arg("log"), py::arg("debug"),
          "Fetches the list of ML virtual hosts from the firewall API, retrying every 5 s until "
          "it answers with success, and returns it ordered.");
    m.def("vhosts_list_processing", &analysis::vhosts_list_processing, py::arg("vhosts_list"),
          py::arg("log"),
          "Orders virtual-host entries: exact names, \".x\", \"*.x\", \"*\"; longer first.");
    m.def("get_models_dict", &analysis::get_models_dict, py::arg("models_dir"), py::arg("log"),
          "Returns (models_list, models_dict): the model names with a classifier file and the "
          "MD5 of each name's model files.");
}

}  // namespace orv
