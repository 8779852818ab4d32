/*
 * Registers the OpenAPI entry points on the extension module. Each def binds one function with
 * keyword names for its parameters and a docstring. Callers may therefore pass arguments by
 * position, in the order listed, or by name. The bound functions are the openapi namespace's own,
 * so their argument and result conversions follow pybind11's rules for their declared C++ types.
 */
#include "orv_core/binders.hpp"
#include "orv_core/openapi/inspection_client.hpp"
#include "orv_core/openapi/schema_reader.hpp"
#include "orv_core/openapi/schema_selection.hpp"
#include "orv_core/openapi/schema_zone_map.hpp"
#include "orv_core/openapi/value_types.hpp"

namespace orv {

void bind_openapi(py::module_& m) {
    m.def("oa_schema_processing", &openapi::oa_schema_processing, py::arg("schema"), py::arg("log"),
          "The internal form of one dereferenced OpenAPI document: path -> method -> zones.");
    m.def("oa_get_value_type", &openapi::oa_get_value_type, py::arg("data"), py::arg("result_dict"), py::arg("log"),
          "Records in result_dict the type of every member value of a parsed JSON value.");
    m.def("oa_schemas_processing", &openapi::oa_schemas_processing, py::arg("data"), py::arg("log"),
          "Reads the stored OpenAPI schemas file: schema name -> internal form; publishes ns.oa_schemas_name.");
    m.def("oa_schema_name_selection", &openapi::oa_schema_name_selection, py::arg("vhost"), py::arg("log"),
          "The name of the OpenAPI schema that applies to a virtual host, or ''.");
    m.def("oa_request_processing", &openapi::oa_request_processing, py::arg("schema_name"), py::arg("jdata"),
          py::arg("request_id"), py::arg("log"),
          "Replays an analysis request to the API firewall; the OpenAPI inspection result ('' when it passed).");
}

}  // namespace orv
