#pragma once
// The API firewall generator: the stored OpenAPI schemas turned into the
// internal-form schemas file and the application text of api.py.
#include <pybind11/pybind11.h>


namespace orv::api_firewall {

namespace py = pybind11;

// One run of the generator; every failure is logged, nothing is raised.
// schemas.json is replaced in one step, and api.py is installed only when
// schemas.json was written, so that the application never has routes whose
// schema maps are missing. Needs the GIL.
void api_generator(py::handle oa_schemas_fname, py::handle api_app_fname, py::handle api_schemas_fname,
                   py::handle log);

}  // namespace orv::api_firewall
