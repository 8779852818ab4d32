#pragma once
// The status probe of the firewall API's event and nginx status endpoints.
#include <pybind11/pybind11.h>

namespace orv::exchange {

namespace py = pybind11;

// As exported: one GET of `url` (no body, no key) with the caller's headers
// and proxy map; true exactly when the answer is 20x and its text contains
// "is_active". Failures are reported through log_processing and give false;
// never raises an ordinary error.
bool get_url_status(py::handle url, py::handle headers, py::handle proxies, py::handle log);

}  // namespace orv::exchange
