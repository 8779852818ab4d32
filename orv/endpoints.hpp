#pragma once
// The service headers and the firewall API's endpoint URIs.
#include <pybind11/pybind11.h>

#include <string>

#include "orv/firewall_conf.hpp"

namespace orv::service {

namespace py = pybind11;

// {"User-Agent": "Quelvar AI ORV Service (<uuid>)"}
py::dict service_headers(const std::string& uuid);

struct Endpoints {
    std::string get_oa_base_uri, set_kt_data_uri, get_kt_data_uri, get_kt_hash_uri, get_nginx_status_uri,
        get_event_status_uri, set_event_uri, get_vhosts_uri, get_models_uri;
};

// url_normalize of the plain concatenation.
std::string normalized_uri(py::handle api_uri, const char* path);

// Logs the base URL and the configured proxies, and builds the endpoints.
Endpoints build_endpoints(const FirewallConf& fw, py::handle log);

}  // namespace orv::service
