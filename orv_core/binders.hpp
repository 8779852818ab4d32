#pragma once
// One binder per subsystem: each turns its plain C++ functions into the
// module's exports. The module's start-up calls them in this order.
#include <pybind11/pybind11.h>

namespace orv {
namespace py = pybind11;

void bind_core(py::module_& m);
void bind_http(py::module_& m);  // the HTTP session type and init_session
void bind_normalization(py::module_& m);
void bind_host_names(py::module_& m);  // host-name forms of the analysis
void bind_analysis(py::module_& m);
void bind_openapi(py::module_& m);
void bind_exchange(py::module_& m);
void bind_api_firewall(py::module_& m);
void bind_management_functions(py::module_& m);
// The four classes, in this order: MLHandler, MLServer (analysis server),
// then MGMTHandler, MGMTServer (management server).
void bind_ml_service(py::module_& m);
void bind_management_classes(py::module_& m);
}  // namespace orv
