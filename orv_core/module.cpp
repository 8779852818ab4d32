// Entry point of the core module: the start-up of the shared state, then the
// exported functions, then the four server classes.
#include <pybind11/pybind11.h>

#include "orv_core/binders.hpp"
#include "orv_core/core/state/state.hpp"

namespace py = pybind11;

PYBIND11_MODULE(orv_core, m) {
    m.doc() = "Core of the Quelvar AI ORV analysis service.";
    orv::core::start_up(m);
    orv::bind_core(m);
    orv::bind_http(m);
    orv::bind_normalization(m);
    orv::bind_host_names(m);
    orv::bind_analysis(m);
    orv::bind_openapi(m);
    orv::bind_exchange(m);
    orv::bind_api_firewall(m);
    orv::bind_management_functions(m);
    orv::bind_ml_service(m);
    orv::bind_management_classes(m);
}
