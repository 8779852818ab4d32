/*
 * Registers the API firewall's entry points on the extension module, each under its Python name
 * with its keyword argument names and a docstring.
 */
#include "orv_core/api_firewall/generator.hpp"
#include "orv_core/api_firewall/routes.hpp"
#include "orv_core/api_firewall/server_config.hpp"
#include "orv_core/api_firewall/service.hpp"
#include "orv_core/binders.hpp"

namespace orv {

void bind_api_firewall(py::module_& m) {
    // The py::arg names are the keyword names Python callers must use, and they must follow the
    // parameter order of the bound function; renaming or reordering one breaks calls that pass it
    // by keyword.
    m.def("api_generator", &api_firewall::api_generator, py::arg("oa_schemas_fname"), py::arg("api_app_fname"),
          py::arg("api_schemas_fname"), py::arg("log"),
          "Writes schemas.json and api.py of the API firewall from the stored OpenAPI schemas.");
    m.def("create_qaf", &api_firewall::create_qaf, py::arg("qaf_fname"), py::arg("qaf_log_fname"),
          py::arg("api_server_host"), py::arg("api_server_port"), py::arg("log"),
          "Writes the API firewall's gunicorn configuration and its logging configuration.");
    m.def("start_qaf", &api_firewall::start_qaf, py::arg("log"),
          "Restarts the api_firewall service when it is not running.");
    m.def("fastapi_type_converter", &api_firewall::fastapi_type_converter, py::arg("s"), py::arg("t"),
          py::arg("log"), "The type name under which a route declares a path parameter with the schema s.");
}

}  // namespace orv
