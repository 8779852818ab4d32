#pragma once
// The management server's request handling: one management request read from
// the accepted connection and dispatched to the nginx commands or the GeoIP
// requests; requests of neither kind get the default reply.
#include <pybind11/pybind11.h>

#include <string_view>

namespace orv::management {

namespace py = pybind11;

// How long a management client may take to send its whole request, and
// then to take the whole reply (seconds): MGMTServer.timeout.
inline constexpr double kMgmtRequestTimeout = 10;

// The processing catch-all's message, "{}" filled with the error's text.
inline constexpr std::string_view kProcessingFailed = "MGMT: an error occurred while processing data: {}";

// MGMTHandler.handle(self).
void handle(py::object self);

}  // namespace orv::management
