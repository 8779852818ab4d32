#pragma once
// The nginx command branch of the management handler: the key proof, the
// allow list, and the command run through the service manager (against
// nginx-debug when that service answers its status query). Writes nothing to
// the connection.
#include <pybind11/pybind11.h>

#include <string_view>

namespace orv::management {

namespace py = pybind11;

// Handles a request that holds `command`. Errors before anything runs (a
// missing `lic_key_sha1`, an access key that is not a text) reach the caller.
void handle_command(const py::dict& jdata, const py::object& server, const py::object& log);

// Compares two digests in time independent of where they differ.
bool same_digest(std::string_view a, std::string_view b);

}  // namespace orv::management
