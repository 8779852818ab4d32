#pragma once
// The GeoIP look-up of one client address: private, loopback and multicast
// addresses are answered at once, others from the memcached cache or the
// GeoIP service, whose successful records are cached for a day.
#include <pybind11/pybind11.h>

namespace orv::management {

namespace py = pybind11;

// How long a record stays in the cache, in seconds.
inline constexpr long kGeoipCacheExpiry = 86400;

// get_geoip(ip, geo_token, sys_proxy, headers, log): the GeoIP record (a
// dict), the text "NOT PUBLIC", or False. Logs its failures; raises only what
// a catch-all lets through (KeyboardInterrupt, SystemExit). Needs the GIL;
// releases it around the cache and the service request.
py::object get_geoip(py::handle ip, py::handle geo_token, py::handle sys_proxy, py::handle headers,
                     py::handle log);

}  // namespace orv::management
