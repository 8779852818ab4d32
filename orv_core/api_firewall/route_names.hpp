#pragma once
// Names in a generated route: the identifiers under which path parameters
// are declared, the route path in which every placeholder of a path template
// names its identifier, and the order in which the routes of a schema are
// declared.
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
    "main", "request", "response", "request_id", "p", "r", "resp",
    // the module's names
    "ast", "asyncio", "base64", "copy", "gc", "json", "logging", "os", "select", "signal", "threading", "regex",
    "ThreadPoolExecutor", "Context", "ContextVar", "time", "date", "datetime", "FastAPI", "Request", "Response",
    "RequestValidationError", "JSONResponse", "lru_cache", "ValidationError", "best_match", "Draft4Validator",
    "extend", "OAS30WriteValidator", "OAS31Validator", "oas30_format_checker", "oas31_format_checker", "EmailStr",
    "UploadFile", "thread_time", "UUID", "OAS30_SCHEMAS", "PATTERN_TIME", "pattern_budget", "PATTERN_SHORT_TEXT", "PATTERN_WAIT",
    "PATTERN_TIME_SLACK", "PATTERN_RATE_MARGIN", "requests_in_progress", "MATCH_CHILD_WAIT", "compiled_pattern", "match_in_child",
    "match_here", "match_elsewhere", "long_match", "here_timed", "long_match_alone", "pattern_search", "pattern_matches",
    "bounded_pattern", "bounded_pattern_properties", "additional_properties", "bounded_additional_properties",
    "evaluated_keys", "bounded_unevaluated_properties", "in_document_dialect", "document_validator",
    "oas30_read_only", "oas30_type", "DocumentValidator", "Document30Validator", "ZoneSchema", "zone_schemas",
    "zone_schema_locks", "error_log", "zone_schema", "api_response_zone", "Repeated", "query_values",
    "cookie_parser", "repeated_values", "cookie_values", "JSON_TYPE_NAMES", "SCHEMA_TYPES_DEPTH", "NESTING_DEPTH",
    "json_type", "types_allow", "common_types", "schema_types", "is_object", "reads_as", "union_value", "typed_parameter", "schema_alternatives",
    "member_schema", "item_schema", "bracket_segments", "Nested", "is_index", "nested_value", "declared_style",
    "parameter_name", "member_place",
    "delimited_object", "object_parameters", "nested_field", "path_text_schemas", "path_texts_validation",
    "parameter_value", "ARRAY_STYLES", "DELIMITERS", "array_value", "oa_data_validation", "load_oa_schema",
    "custom_exception_handler", "is_binary", "file_value", "is_string", "field_value", "form_body", "FORM_TYPES",
    "is_json_type", "body_validation", "zones_validation", "VALIDATION_THREADS", "validation_pool", "off_loop",
    "oa_zones_validation", "request_validation", "slash_variants", "slash_variant", "add_slash_variants", "oa_schema", "app", "generic",
    // the schemas' reading, numbers and matches
    "SchemaError", "validator_for", "Registry", "DRAFT4", "DRAFT202012", "oas30_request_format_checker",
    "REPEATABLE", "EXCLUSIVE_FLAGS", "changes_no_verdict", "unreadable", "document_registries", "documents",
    "NotAJsonNumber", "not_a_json_number", "json_number", "PATTERN_OWN_SHARE", "pattern_rates", "whole_time", "pattern_results",
    "known_result", "remember_result",
    // refusal texts
    "Unset", "equal", "UnknownType", "pformat", "REFUSAL_QUOTE", "REFUSAL_MESSAGE", "REFUSAL_DEPTH", "QuoteCut",
    "quote_parts", "cut_marker", "quoted", "pretty", "cut_text", "place_text", "refusal_text", "error_text",
    "bounded_enum", "bounded_const", "bounded_not", "quoted_each", "bounded_one_of", "chain", "NoneType",
    "SCALAR_TEXT", "SHORT_INT", "fits_whole", "value_quotes", "VALUE_QUOTES", "quoted_values", "relevance",
    "failed_branches", "bounded_any_of",
    // the schemas' check
    "meta_passed", "shared_copy", "passed_once", "in_meta_dialect", "meta_validator", "meta_errors"};

// [A-Za-z_][A-Za-z0-9_]*
bool is_plain_identifier(std::string_view name);

// The identifier of each name, in order: the name with every "-" replaced by
// "_" when that is a plain identifier that `reserved` does not refuse and no
// earlier name took; otherwise the first free "param_N".
std::vector<std::string> parameter_identifiers(const std::vector<std::string>& names,
                                               const std::function<bool(const std::string&)>& reserved);

// name -> identifier
using Renames = std::vector<std::pair<std::string, std::string>>;

// A path template as the framework is to read it.
struct RouteTemplate {
    std::string path;      // every placeholder written "{identifier}"
    Renames identifiers;   // each placeholder's name and identifier, in the order of the path
};

// The placeholders of `path` and their identifiers (parameter_identifiers
// over the placeholder names, in their order). A placeholder is "{name}" or
// "{name:convertor}" for a name in `declared` (the longest that fits, so a
// declared name may hold "}" or ":"), or else "{" and the text up to the next
// "}" within the segment; all of them stand as plain "{identifier}" in the
// route path, so that every method of the path has the same route path and
// no convertor or name of a document reaches the framework. A name that
// stands twice gets an identifier for each place. Throws
// std::invalid_argument for a path that the framework would misread: a
// "{" outside a placeholder.
RouteTemplate route_template(std::string_view path, const std::vector<std::string>& declared,
                             const std::function<bool(const std::string&)>& reserved);

// The order key of a path among the paths of its schema (smaller first): per
// "/"-separated segment, 0 for a literal segment, 1 for one that mixes text
// and placeholders, 2 for a placeholder alone, the placeholders read as
// route_template reads them with the `declared` names. Sorting by it
// declares, of two paths that can match one URL, first the one with the
// literal segment at the first position where they differ, as OpenAPI
// matches concrete paths before templated ones; the framework takes the
// first route that fits.
std::vector<int> route_order_key(std::string_view path, const std::vector<std::string>& declared);

}  // namespace orv::api_firewall
