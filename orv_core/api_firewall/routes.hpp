#pragma once
// The text of one route of the API firewall application: its decorators, its
// head with the path parameters and their checks, and its zone validation.
#include <pybind11/pybind11.h>

#include <set>
#include <string>
#include <string_view>

namespace orv::api_firewall {

namespace py = pybind11;

// The type name of a path parameter from its schema `s`: "format" converted
// when s has it, "type" converted otherwise; a value that no row converts is
// returned unchanged. Errors are logged and give `t`. Needs the GIL.
py::object fastapi_type_converter(py::handle s, py::handle t, py::handle log);

// True for the eight operation words of an OpenAPI path item (get, put,
// post, delete, options, head, patch, trace); only these get routes.
bool is_operation_word(py::handle method);

// The complete text of the route of one schema key, path and method, from
// the operation zone map; `paths` are all paths of the schema. Reads the
// maps as the interpreter does and lets their errors through (the caller
// drops the route then). Nothing of a document enters the text as code: the
// path, key and method only as string literals, a parameter only under an
// identifier of its own. Needs the GIL.
std::string route_text(std::string_view key, py::handle path, const std::set<std::string>& paths,
                       std::string_view method, py::handle operation, py::handle log);

}  // namespace orv::api_firewall
