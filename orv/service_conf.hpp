#pragma once
// orv.conf: the debug switch, the three listening addresses and the
// geolocation settings, read once at start-up with the interpreter's raw
// configuration parser.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace orv::service {

namespace py = pybind11;

// Host (text) and port (int) as configured.
struct Address {
    py::object host, port;
    std::string text() const;  // "host:port"
};

struct ServiceConf {
    bool debug = false;
    Address ml, api, mgmt;
};

// Reads `orv_conf_file`: a missing or unreadable file gives the defaults;
// nullopt (logged) when main must end. A debug value that is not a boolean
// word raises. Present `geo_host` and `geo_token` keys go to orv_core.settings.
std::optional<ServiceConf> read_service_conf(const std::string& orv_conf_file, py::handle log);

// Points the inspection client at the API firewall's socket.
void set_inspection_target(const Address& api);

}  // namespace orv::service
