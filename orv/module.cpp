// Entry point of the main module: binds the names main uses from the core
// module, then defines main.
#include <pybind11/pybind11.h>

#include "orv/main.hpp"
#include "orv/runtime.hpp"

namespace py = pybind11;

namespace {

// The core module's names that main uses, bound in this order.
constexpr const char* kCoreNames[] = {
    "add_url_schema",   "axo_oa_nginx_processing", "bind_socket",      "get_api_and_proxy",
    "get_geocc",        "get_url_status",          "init_session",     "load",
    "get_vhosts_list",  "get_models_dict",         "is_base64",        "log_processing",
    "log_and_event_collector", "q_kt",             "kt_sender",        "start_qaf",
    "create_qaf",       "api_generator",           "update_kt_data_df", "vhost_normalization",
    "MLServer",         "MLHandler",               "MGMTServer",       "MGMTHandler",
};

void bind_core_names(py::module_& m) {
    py::module_ core = py::module_::import("orv_core");
    for (const char* name : kCoreNames) {
        if (py::hasattr(core, name))
            m.attr(name) = core.attr(name);
        else
            throw py::import_error(std::string("cannot import name '") + name + "' from 'orv_core'");
    }
}

}  // namespace

PYBIND11_MODULE(orv, m) {
    m.doc() = "Quelvar AI ORV service main program.";
    // The interpreter's facilities and the packages main relies on.
    for (const char* lib : {"ast", "configparser", "json", "locale", "logging", "logging.handlers",
                            "multiprocessing", "signal", "threading", "time", "traceback", "pandas",
                            "url_normalize", "logutils.queue"})
        py::module_::import(lib);
    bind_core_names(m);
    orv::service::set_bound_names(m);
    m.def("main", &orv::service::main,
          "Runs the service: start-up, then the endless main loop. Returns False when orv.conf cannot be "
          "read or no firewall API URL is configured.");
}
