/*
 * Exposes the two virtual-host normalizers to Python with keyword-usable arguments: one gives an
 * entry's IDNA form, the other its model name.
 */
#include "orv_core/binders.hpp"
#include "orv_core/core/host/host_names.hpp"

namespace orv {

void bind_host_names(py::module_& m) {
    m.def("idna_vhost_list_normalization", &core::idna_vhost_list_normalization, py::arg("vhost"),
          py::arg("log"), "The IDNA form of a virtual-host entry, a leading '.' kept; the entry unchanged on failure.");
    m.def("vhost_normalization", &core::vhost_normalization, py::arg("vhost"), py::arg("log"),
          "The model name of a virtual-host entry: '*' gives 'all', '.x' gives 'x', '*.x' gives 'sub_x'.");
}

}  // namespace orv
