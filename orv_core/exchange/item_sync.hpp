#pragma once
// Item synchronization: the hash request of one firewall-API item and the
// download of the item when its hash is new.
#include <pybind11/pybind11.h>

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

// As exported: asks for the item's hash and downloads and installs the item
// when the hash is not `last_hash` (or `last_hash` is empty). Returns:
// - the current hash (a non-empty text, "none" included) once the item is
//   installed, was already installed under that hash, or the back end
//   answered that it holds nothing to install (a "none" status);
// - the empty text when the download failed (request, answer, conversion or
//   installation): no hash to keep, so the caller keeps its previous one and
//   tries the item again later (the main loop on a back-off);
// - False when the hash request yields no hash (asked again next cycle).
// The OpenAPI items (URL containing "/get_openapi_") send the key as the JSON
// text {"key": ...} with "Content-type: application/json"; the others as the
// form field "key". `headers` is only read.
py::object axo_oa_nginx_processing(py::handle last_hash, py::handle fname, py::handle fdir, py::handle url,
                                   py::handle key, py::handle headers, py::handle api_proxy, py::handle log,
                                   py::handle debug);

}  // namespace orv::exchange
