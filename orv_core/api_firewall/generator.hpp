#pragma once
// The API firewall generator: the stored OpenAPI schemas turned into the
// internal-form schemas file and the application text of api.py.
#include <pybind11/pybind11.h>

#include <string>

namespace orv::api_firewall {

namespace py = pybind11;

// The schema map of the stored file under the schema keys (MD5 of each
// name's UTF-8), in the same order. Raises the interpreter's error for a name
// that is not text or cannot be encoded.
py::dict keyed_schemas(py::handle schemas);

// The whole application text: the common part, then the routes of every
// schema key, path and method (the generic route when there is no schema).
// A path whose routes fail is logged and left out from the route that
// failed on. Needs the GIL.
std::string application_text(py::handle keyed, const std::string& api_schemas_fname, py::handle log);

// One run of the generator; every failure is logged, nothing is raised.
// schemas.json is replaced in one step, and api.py is installed only when
// schemas.json was written, so that the application never has routes whose
// schema maps are missing. Needs the GIL.
void api_generator(py::handle oa_schemas_fname, py::handle api_app_fname, py::handle api_schemas_fname,
                   py::handle log);

}  // namespace orv::api_firewall
