#include "orv_core/core/server/server_class.hpp"

#include <sys/socket.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "orv_core/core/interp/classes.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/server/admission.hpp"
#include "orv_core/core/server/connection.hpp"
#include "orv_core/core/server/connection_threads.hpp"
#include "orv_core/core/state/message_rate.hpp"

namespace orv::core::detail {

namespace {
size_t position(const std::vector<const char*>& parameters, const char* name) {
    for (size_t i = 0; i < parameters.size(); ++i)
        if (std::strcmp(parameters[i], name) == 0) return i;
    throw std::logic_error(std::string("a server class without its parameter ") + name);
}
}  // namespace

void ServerInit::operator()(py::handle self, const py::object* arguments, py::handle handler_class) const {
    for (size_t i = 0; i < parameters.size(); ++i) {
        if (i == host_at || i == port_at) continue;
        py::setattr(self, parameters[i], arguments[i]);
        if (std::strcmp(parameters[i], "log") == 0) keep_failure_log(self, arguments[i]);
    }
    if (on_init) on_init(self);
    interp::socketserver_tcp_server.get().attr("__init__")(
        self, py::make_tuple(arguments[host_at], arguments[port_at]), handler_class);
    accept_on_first_bytes(self.attr("socket").attr("fileno")().cast<int>());
}

std::shared_ptr<const ServerInit> server_init(const ServerClass& shape, std::vector<const char*> parameters) {
    size_t host_at = position(parameters, shape.host_parameter);
    size_t port_at = position(parameters, shape.port_parameter);
    return std::make_shared<const ServerInit>(ServerInit{std::move(parameters), host_at, port_at, shape.on_init});
}

py::object build_server_class(const ServerClass& shape, const std::function<py::cpp_function(py::handle)>& init) {
    py::object cls = make_class(shape.name, threading_tcp_server_bases());
    // The system's usual listen backlog: the firewall opens a connection per
    // request, and a burst of them must wait to be accepted, not be reset.
    py::setattr(cls, "request_queue_size", py::int_(SOMAXCONN));
    for (const auto& [name, value] : shape.attributes) py::setattr(cls, name, value);
    py::setattr(cls, "__init__", init(cls));
    // Closing never waits on a client: connections still waiting on theirs
    // are woken first, then the server closes as its bases close it.
    py::setattr(cls, "server_close",
                py::cpp_function(
                    [connection_threads = shape.connection_threads, before_join = shape.before_join](py::object self) {
                        close_server(self, [&] {
                            if (connection_threads) stop_connection_threads(self);
                            if (before_join) before_join(self);
                        });
                    },
                    py::is_method(cls), py::name("server_close")));
    // The serve loop's tick (at least every half second): the counts of
    // failure lines and refusals held back are written once their second has
    // passed, and while room is short the connections overdue on their
    // client are closed.
    py::setattr(cls, "service_actions",
                py::cpp_function(
                    [](py::object self) {
                        admission_actions(self);
                        write_overdue_failures(self);
                    },
                    py::is_method(cls), py::name("service_actions")));
    // A connection leaves the ones a new connection may close (see
    // core/server/admission.hpp) before its descriptor is closed.
    py::setattr(cls, "shutdown_request",
                py::cpp_function(
                    [](py::object self, py::object request) {
                        connection_closing(self, request.attr("fileno")().cast<int>());
                        interp::socketserver_tcp_server.get().attr("shutdown_request")(self, request);
                    },
                    py::is_method(cls), py::name("shutdown_request"), py::arg("request")));
    if (shape.connection_threads)
        py::setattr(cls, "process_request",
                    py::cpp_function(&process_request, py::is_method(cls), py::name("process_request"),
                                     py::arg("request"), py::arg("client_address")));
    return cls;
}

}  // namespace orv::core::detail
