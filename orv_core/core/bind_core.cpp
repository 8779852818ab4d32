#include "orv_core/binders.hpp"
#include "orv_core/core/log.hpp"
#include "orv_core/core/state.hpp"

namespace orv {

void bind_core(py::module_& m) {
    m.def("log_processing", &core::log_processing, py::arg("log"), py::arg("level"),
          py::arg("category"), py::arg("description"),
          "Writes a message through the logger and queues its event record on q_ec.");
    m.def(
        "update_kt_data_df",
        [](py::object kt_data_df) { core::shared().ns.attr("kt_data_df") = kt_data_df; },
        py::arg("kt_data_df"), "Replaces the exported false-positive table in ns.");
}

}  // namespace orv
