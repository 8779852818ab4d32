#pragma once
// The firewall's "qwaf_api_conf" line: the firewall API's base URL and the
// proxy maps; and the URL scheme helper.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace orv::core {

namespace py = pybind11;

// The base URL (text) for "host", a proxy map for other parts, or False when
// no token of the line names the part. Errors reach the caller.
py::object get_api_and_proxy(py::handle cur, py::handle s, py::handle log);

// The value of a part ("host", "sys", "api") as the line writes it, before
// any scheme or normalization; nothing when no token names the part.
std::optional<std::string> api_conf_value(const std::string& part, const std::string& line);

// `url` with "http://" in front unless it begins with "http://" or
// "https://" (any letter case); `url` unchanged after a logged failure.
py::object add_url_schema(py::handle url, py::handle log);

// The plain form for C++ callers.
std::string add_url_schema(const std::string& url);

// A proxy map: the same proxy URL (or None) under "http" and "https".
py::dict proxy_map(py::object url);

}  // namespace orv::core
