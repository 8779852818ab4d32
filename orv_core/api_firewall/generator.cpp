#include "orv_core/api_firewall/generator.hpp"

#include <sys/stat.h>

#include <optional>
#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "orv_core/api_firewall/installation.hpp"
#include "orv_core/api_firewall/python_literal.hpp"
#include "orv_core/api_firewall/routes.hpp"
#include "orv_core/api_firewall/templates.hpp"
#include "orv_core/core/files/files.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/text/digest.hpp"
#include "orv_core/openapi/document.hpp"
#include "orv_core/openapi/guard.hpp"
#include "orv_core/openapi/schema_reader.hpp"
#include "orv_core/openapi/schema_zone_map.hpp"

namespace orv::api_firewall {

namespace {

using openapi::item;
using openapi::printable;
using openapi::snapshot;

constexpr std::string_view kLoadFailed = "An error occurred while loading data from {}: {}";
constexpr std::string_view kStoreFailed = "An error occurred while storing schemas data to {}: {}";
constexpr std::string_view kPathFailed = "An error occurred while generating FastAPI data for path {}: {}";
constexpr std::string_view kFailed = "An error occurred while generating FastAPI data: {}";

// The stored file read as text; a missing file or an empty text gives no
// schemas, and the reader is not called. A path that cannot be looked up at
// all (below something that is no directory, for instance) holds no file
// either, and says nothing.
openapi::StoredSchemas load(py::handle oa_schemas_fname, py::handle log) {
    std::string path = core::fs_path(oa_schemas_fname);
    std::optional<std::string> bytes;
    {
        py::gil_scoped_release nogil;
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) bytes = core::read_file_if_exists(path);
    }
    if (!bytes || bytes->empty()) return {};
    return openapi::read_stored_schemas(core::decode_utf8(*bytes), log);
}

// The paths of a schema zone map: its members but the document that holds
// the references some operations keep.
py::list route_paths(py::handle zone_map) {
    py::list paths;
    for (py::handle p : snapshot(zone_map))
        if (!(PyUnicode_Check(p.ptr()) && core::utf8(p) == openapi::kDocumentMember)) paths.append(p);
    return paths;
}

// The paths of a schema zone map that are texts, for the trailing-slash rule.
std::set<std::string> path_texts(const py::list& paths) {
    std::set<std::string> out;
    for (py::handle p : paths)
        if (PyUnicode_Check(p.ptr())) out.insert(core::utf8(p));
    return out;
}

// The paths in the order their routes are declared: of two that can match
// one URL, the more concrete first (route_order); otherwise as the schema
// has them.
std::vector<py::handle> declaration_order(py::handle zone_map, const py::list& paths) {
    std::vector<std::pair<std::vector<int>, py::handle>> keyed;
    for (py::handle p : paths) {
        py::object methods = py::none();
        core::failure_of([&] { methods = item(zone_map, p); });
        keyed.emplace_back(route_order(p, methods), p);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<py::handle> out;
    for (auto& k : keyed) out.push_back(k.second);
    return out;
}

std::string schema_key(py::handle name) { return core::md5_hex(core::encoded(name)); }

// The schema map under the schema keys (MD5 of each name's UTF-8), in the
// same order. Raises the interpreter's error for a name that is not text or
// cannot be encoded.
py::dict keyed_schemas(py::handle schemas) {
    py::dict keyed;
    for (py::handle name : snapshot(schemas)) keyed[py::str(schema_key(name))] = item(schemas, name);
    return keyed;
}

// The keys of the schemas of OpenAPI 3.0 documents, as the items of a list
// in the application text, in the order of the schemas.
std::string oas30_keys(const openapi::StoredSchemas& read) {
    std::string items;
    for (py::handle name : snapshot(read.schemas))
        if (read.oas30_names.contains(name)) items += (items.empty() ? "" : ", ") + python_literal(schema_key(name));
    return items;
}

// The whole application text: the common part, then the routes of every
// schema key, path and method (the generic route when there is no schema).
// A path whose routes fail is logged, and its routes from the failing one on
// are left out.
std::string application_text(py::handle keyed, std::string_view oas30, py::handle api_schemas_fname,
                             py::handle log) {
    std::string text = fill(templates::api_common_py, {{"SCHEMAS_FNAME", python_literal(core::fs_text(api_schemas_fname))},
                                                       {"OAS30_KEYS", oas30}});
    py::list keys = snapshot(keyed);
    if (keys.empty()) return text + std::string(templates::api_generic_route_py) + std::string(templates::api_closing_py);
    for (py::handle key : keys) {
        std::string key_text = core::utf8(key);
        py::object zone_map = item(keyed, key);
        py::list paths = route_paths(zone_map);
        std::set<std::string> all_paths = path_texts(paths);
        for (py::handle path : declaration_order(zone_map, paths)) {
            // A route is appended only when it is complete: a failure leaves
            // the routes before it and drops the rest of the path.
            auto error = core::failure_of([&] {
                py::object methods = item(zone_map, path);
                PathRoutes routes = path_routes(key_text, path, all_paths, methods);
                for (py::handle method : snapshot(methods)) {
                    if (!is_operation_word(method)) continue;
                    text += route_text(routes, key_text, path, core::utf8(method), item(methods, method), log);
                }
            });
            if (error) core::log_msg(log, "error", "openapi", core::fmt(kPathFailed, {openapi::printed(path), *error}));
        }
    }
    return text + std::string(templates::api_closing_py);
}

}  // namespace

void api_generator(py::handle oa_schemas_fname, py::handle api_app_fname, py::handle api_schemas_fname,
                   py::handle log) {
    auto error = core::failure_of([&] {
        openapi::StoredSchemas read;
        if (auto load_error = core::failure_of([&] { read = load(oa_schemas_fname, log); })) {
            core::log_msg(log, "error", "os", core::fmt(kLoadFailed, {printable(oa_schemas_fname), *load_error}));
            read = {};
        }
        py::dict keyed = keyed_schemas(read.schemas);

        auto store_error = core::failure_of([&] {
            std::string path = core::fs_path(api_schemas_fname);
            std::string json = core::interp::json_dumps(keyed);
            py::gil_scoped_release nogil;
            core::StagedFile(path, json).commit();
        });
        if (store_error)
            core::log_msg(log, "error", "os", core::fmt(kStoreFailed, {printable(api_schemas_fname), *store_error}));

        std::string text = application_text(keyed, oas30_keys(read), api_schemas_fname, log);
        // Without the schema maps of this run the new routes would fail.
        if (!store_error) install_generated_file(api_app_fname, text, log);
    });
    if (error) core::log_msg(log, "error", "openapi", core::fmt(kFailed, {*error}));
}

}  // namespace orv::api_firewall
