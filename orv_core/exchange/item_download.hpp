#pragma once
// Item download: one firewall-API item fetched, converted by its kind and
// installed for nginx or for the API firewall.
#include <pybind11/pybind11.h>

namespace orv::exchange {

namespace py = pybind11;

// The item kinds, decided in this order: settings (fname a text holding
// "settings.db"), OpenAPI ("/get_openapi_" in the URL), records
// ("/nginx/get_certificate" or "/nginx/get_dhparam"), nginx pieces
// ("/nginx/get_"), dynamic lists (any other).
//
// Conversion: settings answers (a literal dictionary whose "status" is
// "success") become one JSON line per setting, "qwaf_limit" and the white
// space after it taken out of text values; OpenAPI answers are kept as
// received once they parse as JSON; nginx pieces are kept as received (asked
// for with "?format=nginx"); lists lose the marker "{'status': 'success'}"
// and the white space at both ends. A 20x answer that is not a success for
// its kind installs nothing and leaves the target as it was; so does an
// empty nginx piece (204, or 200 with an empty body), reported as
// "An error occurred while receiving data from {}: the answer is empty".
//
// Installation: files under "/qwaf/conf/global/db/" through the shared
// installer; other targets (the nginx pieces, the stored OpenAPI schemas
// file) are replaced as a whole when their content differs, keeping their
// permission bits, without an nginx reload; the target must exist. A changed
// schemas file restarts the running "api_firewall" service.
//
// Returns true when the item is installed (or already was), when its record
// directories were emptied as the answer asks, or when a settings or list
// answer's "status" is "none" (the back end holds nothing to install; the
// target is kept); false for every failure and every other answer that
// installs nothing. Failures are reported through log_processing. Never
// raises an ordinary error.
bool download_item(py::handle url, py::handle fname, py::handle fdir, py::handle auth_data, py::handle headers,
                   py::handle proxies, py::handle log);

// As exported: download_item, returning None.
void axo_oa_nginx_get_data(py::handle url, py::handle fname, py::handle fdir, py::handle auth_data,
                           py::handle headers, py::handle proxies, py::handle log);

}  // namespace orv::exchange
