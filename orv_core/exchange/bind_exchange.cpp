#include "orv_core/binders.hpp"
#include "orv_core/exchange/installer.hpp"

namespace orv {

void bind_exchange(py::module_& m) {
    m.def("nginx_save_data", &exchange::nginx_save_data, py::arg("t"), py::arg("fdir"), py::arg("fname"),
          py::arg("data"), py::arg("log"),
          "Installs one file for nginx (kind t: 'certificate', 'dhparam', or a single file at fname) "
          "through a staging file and an MD5 comparison, and reloads nginx when it replaced one.");
}

}  // namespace orv
