#include "orv_core/binders.hpp"
#include "orv_core/core/connection.hpp"
#include "orv_core/core/interp/classes.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/management/country_codes.hpp"
#include "orv_core/management/geoip.hpp"
#include "orv_core/management/handler.hpp"

namespace orv {

void bind_management_functions(py::module_& m) {
    m.def("get_geoip", &management::get_geoip, py::arg("ip"), py::arg("geo_token"), py::arg("sys_proxy"),
          py::arg("headers"), py::arg("log"),
          "The GeoIP record of an address (from the cache or the GeoIP service), 'NOT PUBLIC', or False.");
    m.def("get_geocc", &management::get_geocc, py::arg("fname"), py::arg("fdir"), py::arg("geo_token"),
          py::arg("sys_proxy"), py::arg("headers"), py::arg("log"),
          "Fetches the country-code list and installs it as fname (cc.db) for nginx, reloading nginx "
          "when it changed.");
}

void bind_management_classes(py::module_& m) {
    py::object handler = core::make_class("MGMTHandler", core::request_handler_bases());
    py::setattr(handler, "handle",
                py::cpp_function(&management::handle, py::is_method(handler), py::name("handle"),
                                 "Reads one management request from the connection and acts on it."));
    m.attr("MGMTHandler") = handler;

    py::object server = core::make_class("MGMTServer", core::threading_tcp_server_bases());
    server.attr("allow_reuse_address") = true;
    // How long a client may keep a connection waiting for its request (or
    // for room for the reply); the firewall sends its one request at once.
    server.attr("timeout") = management::kMgmtIdleTimeout;
    auto init = [](py::object self, py::object key, py::object geo_token, py::object sys_proxy,
                   py::object headers, py::object mgmt_server_host, py::object mgmt_server_port,
                   py::object log, py::object debug, py::object handler_class) {
        self.attr("key") = key;
        self.attr("geo_token") = geo_token;
        self.attr("sys_proxy") = sys_proxy;
        self.attr("headers") = headers;
        self.attr("log") = log;
        self.attr("debug") = debug;
        core::interp::socketserver_tcp_server.get().attr("__init__")(
            self, py::make_tuple(mgmt_server_host, mgmt_server_port), handler_class);
    };
    // Named apart: pybind11 treats a function named __init__ as a constructor of
    // its own classes.
    py::setattr(server, "__init__",
                py::cpp_function(init, py::is_method(server), py::name("__init_server__"),
                                 py::arg("key"), py::arg("geo_token"), py::arg("sys_proxy"),
                                 py::arg("headers"), py::arg("mgmt_server_host"),
                                 py::arg("mgmt_server_port"), py::arg("log"), py::arg("debug"),
                                 py::arg("handler_class") = handler));
    // Closing never waits on a client: connections still waiting on theirs
    // are woken first.
    py::setattr(server, "server_close",
                py::cpp_function([](py::object self) { core::close_server(self); }, py::is_method(server),
                                 py::name("server_close")));
    m.attr("MGMTServer") = server;
}

}  // namespace orv
