/*
 * Registers the management module's functions and builds its two classes: a request handler whose
 * handle is native, and a server class that makes its memory budget when constructed and admits
 * each connection in process_request. The handler class is made first because the server class
 * names it as its handler_class. The server's constructor takes the eight listed parameters and
 * reads host and port from mgmt_server_host and mgmt_server_port.
 */
#include <array>

#include "orv_core/binders.hpp"
#include "orv_core/core/interp/classes.hpp"
#include "orv_core/core/server/server_class.hpp"
#include "orv_core/management/admission.hpp"
#include "orv_core/management/country_codes.hpp"
#include "orv_core/management/geoip.hpp"
#include "orv_core/management/handler.hpp"

namespace orv {

void bind_management_functions(py::module_& m) {
    using GetGeoip = py::object (*)(py::handle, py::handle, py::handle, py::handle, py::handle);
    m.def("get_geoip", static_cast<GetGeoip>(&management::get_geoip), py::arg("ip"), py::arg("geo_token"),
          py::arg("sys_proxy"), py::arg("headers"), py::arg("log"),
          "The GeoIP record of an address (from the cache or the GeoIP service), 'NOT PUBLIC', or False.");
    m.def("get_geocc", &management::get_geocc, py::arg("fname"), py::arg("fdir"), py::arg("geo_token"),
          py::arg("sys_proxy"), py::arg("headers"), py::arg("log"),
          "Fetches the country-code list and installs it as fname (cc.db) for nginx, reloading nginx "
          "when it changed.");
}

void bind_management_classes(py::module_& m) {
    // A subclass of the request handler bases; its handle is set afterwards as a bound native
    // method.
    py::object handler = core::make_class("MGMTHandler", core::request_handler_bases());
    py::setattr(handler, "handle",
                py::cpp_function(&management::handle, py::is_method(handler), py::name("handle"),
                                 "Reads one management request from the connection and acts on it."));
    m.attr("MGMTHandler") = handler;

    core::ServerClass server;
    server.name = "MGMTServer";
    // timeout: how long a client may take to send its whole request (and to
    // take the whole reply); the firewall sends its one request at once.
    server.attributes = {{"allow_reuse_address", py::bool_(true)},
                         {"timeout", py::float_(management::kMgmtRequestTimeout)}};
    server.host_parameter = "mgmt_server_host";
    server.port_parameter = "mgmt_server_port";
    server.handler_class = handler;
    // on_init runs make_budget on each new server instance, so the budget exists before
    // process_request admits any connection into it.
    server.on_init = [](py::handle self) { management::make_budget(self); };
    py::object cls = core::make_server_class(
        server, std::array{"key", "geo_token", "sys_proxy", "headers", "mgmt_server_host", "mgmt_server_port",
                           "log", "debug"});
    // Each connection is admitted within the server's memory budget before
    // it gets a thread.
    py::setattr(cls, "process_request",
                py::cpp_function(&management::process_request, py::is_method(cls), py::name("process_request"),
                                 py::arg("request"), py::arg("client_address")));
    m.attr("MGMTServer") = cls;
}

}  // namespace orv
