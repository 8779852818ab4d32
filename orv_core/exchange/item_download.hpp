#pragma once
// Item download: one firewall-API item fetched, converted by its kind and
// installed for nginx or for the API firewall.
#include <pybind11/pybind11.h>

#include <string_view>

#include "orv_core/exchange/item_plan.hpp"

namespace orv::exchange {

namespace py = pybind11;

// The item's kind and route come from its plan (item_plan.hpp).
//
// Conversion: settings answers (a literal dictionary whose "status" is
// "success") become one JSON line per setting, "qwaf_limit" and the white
// space after it taken out of text values; OpenAPI answers are kept as
// received once they parse as JSON; nginx pieces are kept as received (asked
// for with "?format=nginx"); lists lose the marker "{'status': 'success'}"
// and the white space at both ends. A 20x answer that is not a success for
// its kind installs nothing and leaves the target as it was; so does an
// nginx piece that is the back end's status object, reported as "An error
// occurred while receiving data from {}: " followed by "the answer is a
// status (...), not a configuration piece" (a JSON object with a "status"
// member: its answer form for errors and "none"), and a blank nginx.conf
// (204, or a body of nothing but white space and byte-order marks),
// reported with "the answer is empty". A blank vhost.conf or upstream.conf
// is installed: it is valid configuration, and clears the piece.
//
// Installation: files under "/qwaf/conf/global/db/" through the shared
// installer; other targets (the nginx pieces, the stored OpenAPI schemas
// file) are replaced as a whole when their content differs, keeping their
// permission bits, without an nginx reload; the target must exist. A changed
// schemas file restarts the running "api_firewall" service.
//
// Failures are reported through log_processing; never raises an ordinary
// error.
enum class Downloaded {
    Installed,         // installed (or found as it was), or the record directories emptied as the answer asks
    NothingToInstall,  // a settings or list answer whose "status" is "none": the target is kept
    Failed,            // any failure, and every other answer that installs nothing
};

// The data of the item's requests: `auth_data` the body (a map: the form
// field "key"; a text: sent as it is), `headers` and `proxies` the maps sent.
struct ItemAccess {
    py::handle auth_data, headers, proxies;
};

// Downloads, converts and installs one item as `plan` says.
Downloaded download_item(const ItemPlan& plan, const ItemTargets& targets, const ItemAccess& access, py::handle log);

// An item as an interpreter caller hands it: its plan, decided from `url`
// and `fname`, and its targets converted once: the file, and the
// directories the record kinds use (fdir itself for "dhparam", its first two
// entries for "certificate").
struct HandedItem {
    ItemPlan plan;
    ItemTargets targets;
};
HandedItem handed_item(std::string_view url, py::handle fname, py::handle fdir);

// As exported: the item planned from `url` and `fname`, then downloaded;
// returns None.
void axo_oa_nginx_get_data(py::handle url, py::handle fname, py::handle fdir, py::handle auth_data,
                           py::handle headers, py::handle proxies, py::handle log);

}  // namespace orv::exchange
