#pragma once
// qwaf.conf, the firewall's configuration: the firewall API's base URL, the
// system and API proxy maps and the access key.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace orv::service {

namespace py = pybind11;

struct FirewallConf {
    py::object api_uri = py::str("");  // the API base URL (text)
    py::object sys_proxy = py::dict();
    py::object api_proxy = py::dict();
    std::string key;  // the access key value read
};

// One reading of the file's lines into `conf`: values found replace earlier
// ones; values not found stay. The access key and the credentials of every
// URL read become known secrets (core/text/secrets.hpp). Errors reach the caller.
void read_firewall_lines(const std::vector<std::string>& lines, FirewallConf& conf, py::handle log);

// Reads `qwaf_conf_file` every 10 s until it exists, can be read and names an
// access key other than "none".
FirewallConf read_firewall_conf(const std::string& qwaf_conf_file, py::handle log);

}  // namespace orv::service
