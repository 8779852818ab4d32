/*
 * Registers the back-end exchange functions and one file installer on the module, each with its
 * keyword names and its documentation text. All the work is done by the functions bound here;
 * nothing is kept between calls.
 */
#include "orv_core/binders.hpp"
#include "orv_core/core/files/installer.hpp"
#include "orv_core/exchange/event_collector.hpp"
#include "orv_core/exchange/item_download.hpp"
#include "orv_core/exchange/item_sync.hpp"
#include "orv_core/exchange/kt_sender.hpp"
#include "orv_core/exchange/status_probe.hpp"

namespace orv {

// The py::arg names are the keyword names the interpreter's callers use, so renaming one breaks
// every call that passes it by name.
void bind_exchange(py::module_& m) {
    // Bound from the core file installer, not from the exchange code, though it sits with the
    // exchange functions.
    m.def("nginx_save_data", &core::nginx_save_data, py::arg("t"), py::arg("fdir"), py::arg("fname"),
          py::arg("data"), py::arg("log"),
          "Installs one file for nginx (kind t: 'certificate', 'dhparam', or a single file at fname) "
          "through a staging file and an MD5 comparison, and reloads nginx when it replaced one.");
    m.def("axo_oa_nginx_get_hash", &exchange::axo_oa_nginx_get_hash, py::arg("url"), py::arg("auth_data"),
          py::arg("headers"), py::arg("proxies"), py::arg("log"), py::arg("debug"),
          "The item's hash from the firewall API: the hash text, 'none', False on failure, None for no URL.");
    m.def("axo_oa_nginx_get_data", &exchange::axo_oa_nginx_get_data, py::arg("url"), py::arg("fname"),
          py::arg("fdir"), py::arg("auth_data"), py::arg("headers"), py::arg("proxies"), py::arg("log"),
          "Downloads one item, converts it by its kind and installs it.");
    // Per its documentation text, a non-empty hash means the item is installed. The empty text or
    // False tells the caller to keep its previous hash, and the item is fetched again later.
    m.def("axo_oa_nginx_processing", &exchange::axo_oa_nginx_processing, py::arg("last_hash"), py::arg("fname"),
          py::arg("fdir"), py::arg("url"), py::arg("key"), py::arg("headers"), py::arg("api_proxy"),
          py::arg("log"), py::arg("debug"),
          "Keeps one item in step: returns its current hash (a non-empty text) once the item is "
          "installed, the empty text when the download failed, or False when there is no hash; the "
          "caller then keeps its previous hash and the item is fetched again later.");
    m.def("get_url_status", &exchange::get_url_status, py::arg("url"), py::arg("headers"), py::arg("proxies"),
          py::arg("log"), "True when the status endpoint answers 20x with 'is_active' in its text.");
    // Its documentation text says it never returns, so it is meant to run as a process of its own.
    m.def("log_and_event_collector", &exchange::log_and_event_collector, py::arg("event_status"), py::arg("url"),
          py::arg("key"), py::arg("uuid"), py::arg("headers"), py::arg("proxies"), py::arg("log"),
          py::arg("debug"),
          "The event-collector process: posts every event record of q_ec to the back end's event "
          "collector (or drops them when event_status is false). Does not return.");
    // One request per record of `data_list`, as its documentation text states.
    m.def("kt_sender", &exchange::kt_sender, py::arg("data_list"), py::arg("set_kt_data_uri"), py::arg("api_proxy"),
          py::arg("headers"), py::arg("cookie"), py::arg("log"), py::arg("debug"),
          "Uploads a batch of training records to KT, one request per record.");
}

}  // namespace orv
