#pragma once
// The choice of the OpenAPI schema that applies to a request's virtual host.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

namespace orv::openapi {

namespace py = pybind11;

// As exported: reads ns.oa_schemas_name once and chooses among its names in
// their published order: the first name that equals the host, or (beginning
// with ".") occurs in it or equals it without the ".", or (beginning with
// "*.") occurs in it without the "*"; otherwise "*" when that name is
// present; otherwise "". A name equal to the host is chosen whatever kind of
// value both are, so the result is the chosen name itself (a text unless a
// stored schema was named by another JSON value). Errors are logged and the
// choice made so far ("*" or "") is returned. Needs the GIL.
py::object oa_schema_name_selection(py::handle vhost, py::handle log);

// The same choice; `names_read` tells whether ns.oa_schemas_name could be
// read at all (false when the shared state failed or did not answer in
// time: the choice is then "" for want of the names, not for want of a
// schema).
py::object select_schema_name(py::handle vhost, py::handle log, bool& names_read);

}  // namespace orv::openapi
