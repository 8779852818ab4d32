#pragma once
// Installation of a generated file of the API firewall: replaced only when its
// content changed, then the service restarted.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace orv::api_firewall {

namespace py = pybind11;

// Stages `text` as target + ".tmp" (`target`: a path as os.fspath() takes
// it) and compares the MD5 digests of the staged and the installed content
// (a missing target has the digest of no content). When they differ, renames
// the staged file over the target, logs the update and restarts api_firewall
// (a restart that cannot be started is logged and does not count as a
// failure). No staged file is left behind. Any other failure is thrown to
// the caller, and nothing after it is done. Needs the GIL (released around
// the file work).
void install_generated_file(py::handle target, std::string_view text, py::handle log);

}  // namespace orv::api_firewall
