#pragma once
// The texts the generator emits, compiled in from templates/ at build time
// (cmake/embed_templates.cmake), and the filling of their ${NAME} markers.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace orv::api_firewall {

namespace templates {
// The head of api.py up to the routes; ${SCHEMAS_FNAME}.
extern const std::string_view api_common_py;
// The only route of an application without schemas.
extern const std::string_view api_generic_route_py;
// One route: ${DECORATORS}, ${PARAMETERS}, ${PATH_CHECKS}, then the call of
// the zone validation with ${KEY}, ${PATH} and ${METHOD}, and ${PATH_TEXTS}
// (empty, or ", " and the map of the path parameters it checks as text).
extern const std::string_view api_route_py;
// ${METHOD}, ${ROUTE_PATH}
extern const std::string_view api_route_decorator_py;
// The decorator of a GET route that also takes HEAD: ${ROUTE_PATH}
extern const std::string_view api_route_decorator_get_head_py;
// The trailing-slash form of a route, which the application registers after
// every route of the document: ${ROUTE_PATH}, ${METHODS}
extern const std::string_view api_route_slash_variant_py;
// The end of api.py, after the routes.
extern const std::string_view api_closing_py;
// ${IDENTIFIER}, ${MESSAGE}
extern const std::string_view api_path_number_check_py;
// gunicorn's configuration: ${BIND}, ${LOGCONFIG}
extern const std::string_view qaf_qaf_py;
extern const std::string_view qaf_logging_conf;
}  // namespace templates

using TemplateValues = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// The template with each ${NAME} replaced by its value, in one pass: a value
// is never searched for markers. Throws std::logic_error for a marker that
// has no value.
std::string fill(std::string_view tmpl, TemplateValues values);

}  // namespace orv::api_firewall
