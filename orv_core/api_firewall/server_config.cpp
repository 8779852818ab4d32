/*
 * Builds the application server's configuration and its logging configuration from templates, and
 * installs both files; host and port are joined into one bind text and, like the logging file's
 * path, enter the configuration only as a quoted literal.
 */
#include "orv_core/api_firewall/server_config.hpp"

#include "orv_core/api_firewall/installation.hpp"
#include "orv_core/api_firewall/python_literal.hpp"
#include "orv_core/api_firewall/templates.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/state/log.hpp"

namespace orv::api_firewall {

void create_qaf(py::handle qaf_fname, py::handle qaf_log_fname, py::handle api_server_host,
                py::handle api_server_port, py::handle log) {
    auto error = core::failure_of([&] {
        // Host and port are turned into text with str_of, so either may be given as any object; a
        // port of 8000 ends the bind text in ":8000".
        std::string bind = core::str_of(api_server_host) + ":" + core::str_of(api_server_port);
        std::string qaf_data = fill(templates::qaf_qaf_py, {{"BIND", python_literal(bind, '"')},
                                                            {"LOGCONFIG", python_literal(core::fs_text(qaf_log_fname))}});
        // The logging configuration is installed first, so the configuration that names its path
        // is written only after it.
        install_generated_file(qaf_log_fname, templates::qaf_logging_conf, log);
        install_generated_file(qaf_fname, qaf_data, log);
    });
    // Any throw inside the lambda lands here, whether from filling or from either install; when
    // the first install throws, the second file is not installed.
    if (error)
        core::log_msg(log, "error", "openapi", core::fmt("An error occurred while generating FastAPI data: {}", {*error}));
}

}  // namespace orv::api_firewall
