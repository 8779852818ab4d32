#pragma once
// Names in a generated route: the identifiers under which path parameters
// are declared, the placeholders of the route path that name them, and the
// route paths that the framework accepts when the application is loaded.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::api_firewall {

// Names that the route function and the application's module use besides
// the interpreter's keywords and builtins; a parameter must not shadow them.
inline constexpr std::string_view kApplicationNames[] = {
    // the route function's own names
    "main", "request", "response", "request_id", "p", "r", "resp", "z", "s", "d", "rbody", "sbody",
    "is_required", "rct", "cts", "ct", "re_ct", "k", "v",
    // the module's names
    "ast", "base64", "json", "re", "time", "date", "datetime", "FastAPI", "Request", "Response",
    "RequestValidationError", "JSONResponse", "validate", "oas31_format_checker", "EmailStr", "UUID",
    "api_response_zone", "oa_data_validation", "load_oa_schema", "custom_exception_handler", "oa_schema",
    "app", "generic"};

// [A-Za-z_][A-Za-z0-9_]*
bool is_plain_identifier(std::string_view name);

// The identifier of each path parameter, in order: the name with every "-"
// replaced by "_" when that is a plain identifier that `reserved` does not
// refuse and no earlier parameter took; otherwise the first free "param_N".
std::vector<std::string> parameter_identifiers(const std::vector<std::string>& names,
                                               const std::function<bool(const std::string&)>& reserved);

// name -> identifier
using Renames = std::vector<std::pair<std::string, std::string>>;

// The path with each placeholder "{name}" of a renamed parameter written
// "{identifier}", in one pass over the path.
std::string rename_placeholders(std::string_view path, const Renames& renames);

// Throws std::invalid_argument when the framework would refuse the route
// path while the application loads (which would stop every route of every
// schema): a placeholder with a convertor it does not know, or a parameter
// named twice.
void check_route_path(std::string_view route_path);

}  // namespace orv::api_firewall
