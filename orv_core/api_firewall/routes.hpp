#pragma once
// The text of one route of the API firewall application: its decorators, its
// head with the path parameters and their checks, and the call of the zone
// validation that the application's common part holds.
#include <pybind11/pybind11.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orv_core/api_firewall/route_names.hpp"

namespace orv::api_firewall {

namespace py = pybind11;

// The type name of a path parameter from its schema `s`: "format" converted
// when s has it, "type" converted otherwise; a value that no row converts is
// returned unchanged. Errors are logged and give `t`. Needs the GIL.
py::object fastapi_type_converter(py::handle s, py::handle t, py::handle log);

// True for the eight operation words of an OpenAPI path item (get, put,
// post, delete, options, head, patch, trace); only these get routes.
bool is_operation_word(py::handle method);

// What the routes of one path share.
struct PathRoutes {
    std::string route_path;                 // the path's own
    std::optional<std::string> slash_form;  // its trailing-slash form, unless that is a path of the schema
    Renames identifiers;                    // placeholder name -> identifier, in the order of the path
    bool get_answers_head = false;          // no HEAD operation of its own: GET's route takes HEAD
};

// The order key (route_order_key) of the path `path` of a schema zone map,
// whose path map is `methods`: its placeholders read with the names that its
// operations declare. Never throws: a path that cannot be read is ranked by
// its text alone, and its routes report the error. Needs the GIL.
std::vector<int> route_order(py::handle path, py::handle methods);

// The routes of the path `path` (a text) of the schema `key`, whose path map
// is `methods`; `paths` are all paths of the schema. Throws
// std::invalid_argument for a path the framework would misread. Needs the GIL.
PathRoutes path_routes(std::string_view key, py::handle path, const std::set<std::string>& paths,
                       py::handle methods);

// The complete text of the route of one method of a path, from its operation
// zone map. The route's trailing-slash form is registered by the application
// after every route of the document, so that it never takes a request from
// a path of the document. Reads the maps as the interpreter does and lets their errors
// through (the caller drops the route then). Nothing of a document enters the
// text as code: the path, key and method only as string literals, a
// parameter only under an identifier of its own. Needs the GIL.
std::string route_text(const PathRoutes& routes, std::string_view key, py::handle path, std::string_view method,
                       py::handle operation, py::handle log);

}  // namespace orv::api_firewall
