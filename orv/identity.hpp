#pragma once
// The installation identifier and the nginx include file.
#include <pybind11/pybind11.h>

#include <string>

#include "orv/layout.hpp"

namespace orv::service {

namespace py = pybind11;

// MD5 (hex) of the machine-id file's whole text, or "UUID-ERROR" after a
// logged failure.
std::string installation_id(const std::string& uuid_file, py::handle log);

// The six include lines of nginx-inc.conf, joined by "\n".
std::string include_file_text(const Layout& l);

// Rewrites nginx-inc.conf; a failure is logged as fatal and followed by the
// self-restart.
void write_include_file(const Layout& l, py::handle log);

}  // namespace orv::service
