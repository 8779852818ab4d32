#pragma once
// Item synchronization: the hash request of one firewall-API item and the
// download of the item when its hash is new.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "orv_core/exchange/item_plan.hpp"

namespace orv::exchange {

namespace py = pybind11;

// As exported: one POST of `auth_data` (a map: the form field "key"; a text:
// sent as it is) to the item's hash URL. Returns the hash as text, the text
// "none" when the back end holds no data for the item, False for every
// failed or unusable answer (reported through log_processing), or None when
// `url` is empty (nothing sent). The answer is JSON for the nginx items
// (URL containing "/nginx/get_"), the interpreter's literal syntax otherwise.
py::object axo_oa_nginx_get_hash(py::handle url, py::handle auth_data, py::handle headers, py::handle proxies,
                                 py::handle log, py::handle debug);

// What one synchronization came to.
enum class Synced {
    NoHash,            // the hash request failed or yielded no hash: asked again next time
    Unchanged,         // the hash is the one last kept: nothing downloaded
    Held,              // the hash is the one held back: nothing downloaded
    Installed,         // downloaded and installed under the new hash
    NothingToInstall,  // downloaded; the back end holds nothing to install (a "none" status)
    Failed,            // the download failed: the hash is not to be kept
};

struct SyncResult {
    Synced outcome;
    std::string hash;  // the current hash; empty for NoHash
};

// The access key, the service headers (only read) and the proxy map of
// requests to the firewall API.
struct ApiCredentials {
    py::handle key, headers, api_proxy;
};

// Asks for the item's hash and, when it is neither `last_hash` (the one kept)
// nor `held_hash` (one whose download waits for its next attempt; empty for
// none), downloads and installs the item as `plan` says. The key travels as
// `plan` says: the JSON text {"key": ...} with "Content-type:
// application/json", or the form field "key"; `headers` is copied for the
// call. An error within the call is reported as "An error occurred in
// axo_oa_nginx_processing: {}" and gives NoHash.
SyncResult synchronize_item(const ItemPlan& plan, const ItemTargets& targets, const std::string& last_hash,
                            const std::string& held_hash, const ApiCredentials& credentials, py::handle log,
                            bool debug);

// As exported: synchronize_item for an item as the interpreter hands it,
// with nothing held. Returns:
// - the current hash (a non-empty text, "none" included) once the item is
//   installed, was already installed under that hash, or the back end
//   answered that it holds nothing to install (a "none" status);
// - the empty text when the download failed (request, answer, conversion or
//   installation): no hash to keep, so the caller keeps its previous one and
//   tries the item again later (the main loop on a back-off);
// - False when the hash request yields no hash (asked again next cycle).
py::object axo_oa_nginx_processing(py::handle last_hash, py::handle fname, py::handle fdir, py::handle url,
                                   py::handle key, py::handle headers, py::handle api_proxy, py::handle log,
                                   py::handle debug);

}  // namespace orv::exchange
