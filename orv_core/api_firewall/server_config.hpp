#pragma once
// The application server's configuration of the API firewall: gunicorn's
// qaf.py and its logging configuration.
#include <pybind11/pybind11.h>

namespace orv::api_firewall {

namespace py = pybind11;

// Installs logging.conf, then qaf.py (bind to host:port, workers, log level,
// logging configuration), each only when it changed. Every failure is logged;
// nothing is raised. Needs the GIL.
void create_qaf(py::handle qaf_fname, py::handle qaf_log_fname, py::handle api_server_host,
                py::handle api_server_port, py::handle log);

}  // namespace orv::api_firewall
