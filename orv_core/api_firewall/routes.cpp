#include "orv_core/api_firewall/routes.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orv_core/api_firewall/python_literal.hpp"
#include "orv_core/api_firewall/route_names.hpp"
#include "orv_core/api_firewall/templates.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/openapi/document.hpp"
#include "orv_core/openapi/guard.hpp"

namespace orv::api_firewall {

namespace {

using openapi::deref;
using openapi::has_member;
using openapi::item;
using openapi::snapshot;
using openapi::truthy;

using Row = std::pair<std::string_view, std::string_view>;

constexpr Row kFormats[] = {{"uuid", "UUID"},  {"email", "EmailStr"}, {"date-time", "datetime"},
                            {"double", "float"}, {"int32", "int"},      {"int64", "int"}};
constexpr Row kTypes[] = {{"array", "list"}, {"boolean", "bool"}, {"string", "str"}, {"integer", "int"}};

// The names a path parameter may be declared with; "list" is among them, but
// the framework takes no list from a path segment.
constexpr std::string_view kTypeNames[] = {"str", "int", "float", "bool", "list",
                                           "UUID", "EmailStr", "datetime", "date", "time"};

constexpr std::string_view kOperationWords[] = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};

template <size_t N>
py::object converted(py::handle value, const Row (&rows)[N]) {
    if (PyUnicode_Check(value.ptr())) {
        std::string text = core::utf8(value);
        for (const Row& row : rows)
            if (row.first == text) return py::str(std::string(row.second));
    }
    return py::reinterpret_borrow<py::object>(value);
}

// Keywords, builtins and the application's own names: what a parameter
// identifier must not be.
const std::unordered_set<std::string>& reserved_names() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<std::unordered_set<std::string>> storage;
    return storage
        .call_once_and_store_result([] {
            std::unordered_set<std::string> names;
            for (std::string_view n : kApplicationNames) names.emplace(n);
            for (py::handle n : core::interp::keyword_kwlist.get()) names.insert(core::utf8(n));
            for (py::handle n : core::interp::builtins_namespace.get()) names.insert(core::utf8(n));
            return names;
        })
        .get_stored();
}

struct PathParameter {
    std::string name;        // as the document writes it
    std::string identifier;  // as the route declares it
    std::string type;        // empty: not declared
    bool number_check = false;
    // Declared as text, its schema a text's ("type" string, no format the
    // framework converts) or one that names no single type (a union, or
    // none): the application reads it and checks it against its schema.
    bool text_check = false;
};

// The declared type of a path parameter: a name of the table, with "list" and
// names outside it declared as text, which the framework can take from a
// path segment; a false value leaves the parameter undeclared.
std::string declared_type(py::handle type_name) {
    if (!truthy(type_name)) return "";
    if (PyUnicode_Check(type_name.ptr())) {
        std::string name = core::utf8(type_name);
        if (name != "list" && std::find(std::begin(kTypeNames), std::end(kTypeNames), name) != std::end(kTypeNames))
            return name;
    }
    return "str";
}

// The declared path parameters of an operation that stand in its path, in
// the order of its "uri" zone, each under its placeholder's identifier (one
// entry for each place of a name that stands twice). A parameter that names
// no placeholder of the path is left out: the framework would take it from
// the query.
std::vector<PathParameter> path_parameters(py::handle operation, const Renames& identifiers, py::handle log) {
    std::vector<PathParameter> params;
    if (!has_member(operation, "uri")) return params;
    py::object uri = item(operation, "uri");
    if (!has_member(uri, "properties")) return params;
    py::object properties = item(uri, "properties");
    for (py::handle name : snapshot(properties)) {
        py::object s = deref(item(properties, name));
        PathParameter param;
        param.name = core::utf8(name);
        // A schema that is no object, or names neither a type nor a format,
        // says nothing the framework could convert.
        bool is_object = PyDict_Check(s.ptr());
        bool has_type = is_object && has_member(s, "type");
        bool has_format = is_object && has_member(s, "format");
        py::object type = has_type ? item(s, "type") : py::none();
        bool names_types = PyUnicode_Check(type.ptr()) || PyList_Check(type.ptr());
        if (names_types && has_member(type, "number") && (!has_format || !truthy(item(s, "format")))) {
            param.type = "str";
            param.number_check = true;
        } else if (has_type || has_format) {
            py::object fallback = has_format ? item(s, "format") : type;
            param.type = declared_type(fastapi_type_converter(s, fallback, log));
            bool text = !has_type || PyList_Check(type.ptr()) ||
                        (PyUnicode_Check(type.ptr()) && core::utf8(type) == "string");
            param.text_check = param.type == "str" && text;
        } else {
            param.type = "str";
            param.text_check = true;
        }
        // Each place of the name in the path takes the parameter's schema.
        for (const auto& [placeholder, identifier] : identifiers) {
            if (placeholder != param.name) continue;
            param.identifier = identifier;
            params.push_back(param);
        }
    }
    return params;
}

// The message of a failed path-number check, as the format text the check
// fills with the value's type: braces of the name are doubled so that the
// name stands in the message as it is.
std::string number_check_message(std::string_view name) {
    std::string text;
    for (char c : name) {
        text.push_back(c);
        if (c == '{' || c == '}') text.push_back(c);
    }
    return python_literal(text + ": incorrect type ({})");
}

// The path parameter names that the operations of a path declare, in order:
// they tell which text of the path is a placeholder. An operation that cannot
// be read adds nothing here; its route reports the error.
std::vector<std::string> declared_path_parameters(py::handle methods, const py::list& method_keys) {
    std::vector<std::string> names;
    for (py::handle method : method_keys) {
        if (!is_operation_word(method)) continue;
        core::failure_of([&] {
            py::object operation = item(methods, method);
            if (!has_member(operation, "uri")) return;
            py::object uri = item(operation, "uri");
            if (!has_member(uri, "properties")) return;
            for (py::handle name : snapshot(item(uri, "properties"))) {
                std::string text = core::utf8(name);
                if (std::find(names.begin(), names.end(), text) == names.end()) names.push_back(std::move(text));
            }
        });
    }
    return names;
}

std::string upper_ascii(std::string_view word) {
    std::string out(word);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace

std::vector<int> route_order(py::handle path, py::handle methods) {
    if (!PyUnicode_Check(path.ptr())) return {};
    std::vector<std::string> declared;
    core::failure_of([&] { declared = declared_path_parameters(methods, snapshot(methods)); });
    return route_order_key(core::utf8(path), declared);
}

py::object fastapi_type_converter(py::handle s, py::handle t, py::handle log) {
    py::object result;
    auto error = openapi::failure_of([&] {
        result = has_member(s, "format") ? converted(item(s, "format"), kFormats) : converted(item(s, "type"), kTypes);
    });
    if (!error) return result;
    core::log_msg(log, "error", "openapi",
                  core::fmt("An error occurred while processing FastAPI type/format: {} ({})",
                            {*error, openapi::printed(s)}));
    return py::reinterpret_borrow<py::object>(t);
}

bool is_operation_word(py::handle method) {
    if (!PyUnicode_Check(method.ptr())) return false;
    std::string word = core::utf8(method);
    return std::find(std::begin(kOperationWords), std::end(kOperationWords), word) != std::end(kOperationWords);
}

PathRoutes path_routes(std::string_view key, py::handle path, const std::set<std::string>& paths,
                       py::handle methods) {
    std::string path_text = core::utf8(path);
    py::list method_keys = snapshot(methods);
    const auto& reserved = reserved_names();
    RouteTemplate route = route_template(path_text, declared_path_parameters(methods, method_keys),
                                         [&](const std::string& id) { return reserved.count(id) > 0; });

    PathRoutes out;
    out.identifiers = std::move(route.identifiers);
    // A variant that is a path of its own is left to that path's routes.
    bool ends_with_slash = !path_text.empty() && path_text.back() == '/';
    std::string variant = ends_with_slash ? path_text.substr(0, path_text.size() - 1) : path_text + "/";
    out.route_path = "/" + std::string(key) + route.path;
    if (!paths.count(variant))
        out.slash_form = ends_with_slash ? out.route_path.substr(0, out.route_path.size() - 1) : out.route_path + "/";

    out.get_answers_head = true;
    for (py::handle method : method_keys)
        if (PyUnicode_Check(method.ptr()) && core::utf8(method) == "head") out.get_answers_head = false;
    return out;
}

std::string route_text(const PathRoutes& routes, std::string_view key, py::handle path, std::string_view method,
                       py::handle operation, py::handle log) {
    std::string parameters = "request: Request, response: Response";
    std::string checks;
    std::string texts;  // identifier -> name of the parameters checked as text
    for (const auto& p : path_parameters(operation, routes.identifiers, log)) {
        if (!p.type.empty()) parameters += ", " + p.identifier + ": " + p.type;
        if (p.number_check)
            checks += fill(templates::api_path_number_check_py,
                           {{"IDENTIFIER", p.identifier}, {"MESSAGE", number_check_message(p.name)}});
        if (p.text_check) texts += (texts.empty() ? "" : ", ") + python_literal(p.identifier) + ": " + python_literal(p.name);
    }

    // HTTP defines HEAD wherever GET is.
    bool with_head = method == "get" && routes.get_answers_head;
    std::string decorators =
        fill(with_head ? templates::api_route_decorator_get_head_py : templates::api_route_decorator_py,
             {{"METHOD", method}, {"ROUTE_PATH", python_literal(routes.route_path, '"')}});
    if (routes.slash_form) {
        std::string methods = "'" + upper_ascii(method) + "'" + (with_head ? ", 'HEAD'" : "");
        decorators += fill(templates::api_route_slash_variant_py,
                           {{"ROUTE_PATH", python_literal(*routes.slash_form, '"')}, {"METHODS", methods}});
    }

    return fill(templates::api_route_py, {{"DECORATORS", decorators},
                                          {"PARAMETERS", parameters},
                                          {"PATH_CHECKS", checks},
                                          {"KEY", python_literal(key)},
                                          {"PATH", python_literal(core::utf8(path))},
                                          {"METHOD", python_literal(method)},
                                          {"PATH_TEXTS", texts.empty() ? "" : ", {" + texts + "}"}});
}

}  // namespace orv::api_firewall
