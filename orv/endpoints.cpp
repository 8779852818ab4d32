/*
 * Builds the service's request headers and the firewall API's endpoint URIs from the configured
 * base URL, and logs that URL and any proxies. build_endpoints appends each fixed path to the base
 * through normalized_uri, then hands the system and API proxy maps to log_proxy. log_proxy writes
 * a line only when names_proxy finds both the http and https entries set.
 */
#include "orv/endpoints.hpp"

#include "orv/runtime.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/state/log.hpp"

namespace orv::service {

namespace {

// True when both entries of a proxy map name a proxy.
bool names_proxy(py::handle map) {
    py::dict d = py::reinterpret_borrow<py::dict>(map);
    // An empty map, the FirewallConf default, names no proxy and logs nothing.
    if (d.empty()) return false;
    for (const char* scheme : {"http", "https"}) {
        if (!d.contains(scheme)) return false;
        py::object v = d[scheme];
        // An entry that is None or falsy, such as "", counts as no proxy; {"http": "p", "https":
        // ""} returns false.
        if (v.is_none() || !py::bool_(v)) return false;
    }
    return true;
}

// The logging routine masks the proxy's user information.
void log_proxy(py::handle map, const char* tmpl, py::handle log) {
    // Only the http entry goes into the line; https is checked but not shown.
    if (names_proxy(map))
        say(log, "info", "settings", core::fmt(tmpl, {core::str_of(py::reinterpret_borrow<py::dict>(map)["http"])}));
}

}  // namespace

py::dict service_headers(const std::string& uuid) {
    py::dict h;
    h["User-Agent"] = core::pystr(core::fmt("Quelvar AI ORV Service ({})", {uuid}));
    return h;
}

std::string normalized_uri(py::handle api_uri, const char* path) {
    return core::utf8(core::interp::url_normalize_fn(api_uri.attr("__add__")(path)));
}

Endpoints build_endpoints(const FirewallConf& fw, py::handle log) {
    say(log, "info", "settings", core::fmt("Quelvar WAF API Base URL: {}", {core::str_of(fw.api_uri)}));
    Endpoints e;
    e.get_oa_base_uri = normalized_uri(fw.api_uri, "/get_openapi_");
    e.set_kt_data_uri = normalized_uri(fw.api_uri, "/set_kt_data_uri");
    e.get_kt_data_uri = normalized_uri(fw.api_uri, "/get_kt_data_uri");
    e.get_kt_hash_uri = normalized_uri(fw.api_uri, "/get_kt_hash_uri");
    e.get_nginx_status_uri = normalized_uri(fw.api_uri, "/nginx/get_status");
    e.get_event_status_uri = normalized_uri(fw.api_uri, "/get_event_status");
    e.set_event_uri = normalized_uri(fw.api_uri, "/set_event");
    e.get_vhosts_uri = normalized_uri(fw.api_uri, "/get_vhosts_list");
    e.get_models_uri = normalized_uri(fw.api_uri, "/get_models_uri");
    // Proxies are logged only after every URI is built, so a normalizing error throws before any
    // proxy line.
    log_proxy(fw.sys_proxy, "System proxy server: {}", log);
    log_proxy(fw.api_proxy, "API proxy server: {}", log);
    return e;
}

}  // namespace orv::service
