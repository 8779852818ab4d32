#pragma once
// The country-code updater: fetches the country-code list from the
// geolocation vendor's service and installs it for nginx as cc.db through the
// shared installer, which reloads nginx only when the list changed.
#include <pybind11/pybind11.h>

namespace orv::management {

namespace py = pybind11;

// get_geocc(fname, fdir, geo_token, sys_proxy, headers, log): one run; no
// result. Every failure is logged (the token never shown); raises only what
// a catch-all lets through. Needs the GIL; releases it while it waits.
void get_geocc(py::handle fname, py::handle fdir, py::handle geo_token, py::handle sys_proxy,
               py::handle headers, py::handle log);

}  // namespace orv::management
