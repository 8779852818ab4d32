#pragma once
// The GeoIP look-up of one client address: private, loopback and multicast
// addresses are answered at once, others from the memcached cache or the
// GeoIP service, whose successful records are cached for a day.
#include <pybind11/pybind11.h>

#include <memory>

#include "orv_core/core/http/session.hpp"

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

// The same look-up, which `given_up` may end early: once it is cancelled
// (its client has been answered without it), the look-up asks nothing more
// of the cache or the service, its request under way ends at once, and its
// result is False without a message.
py::object get_geoip(py::handle ip, py::handle geo_token, py::handle sys_proxy, py::handle headers,
                     py::handle log, const std::shared_ptr<core::http::Cancellation>& given_up);

}  // namespace orv::management
