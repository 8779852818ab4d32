#pragma once
// The service's TCP servers as interpreter classes on socketserver's
// ThreadingMixIn and TCPServer, made by one builder: both servers take their
// named arguments, bind, serve and close alike, and differ only in what the
// description below says.
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace orv::core {

namespace py = pybind11;

struct ServerClass {
    const char* name;
    // Class attributes (timeout, allow_reuse_address, ...), in this order;
    // request_queue_size, the listen backlog, is the system's SOMAXCONN.
    std::vector<std::pair<const char*, py::object>> attributes;
    // The two of __init__'s parameters that make the address the server
    // binds; every other one is stored on the server under its own name.
    const char* host_parameter;
    const char* port_parameter;
    // The default of __init__'s last parameter, handler_class.
    py::object handler_class;
    // Runs once the arguments are stored, before the server binds.
    std::function<void(py::handle server)> on_init;
    // Each connection is served by the connection threads that outlive it
    // (core/server/connection_threads) rather than by a thread of its own.
    bool connection_threads = false;
    // Runs at server_close once the connections waiting on their clients are
    // woken (and the connection threads told to end), before the handler
    // threads are joined.
    std::function<void(py::handle server)> before_join;
};

namespace detail {
// What __init__ does with its arguments, given in the order of `parameters`.
struct ServerInit {
    std::vector<const char*> parameters;
    size_t host_at, port_at;
    std::function<void(py::handle)> on_init;
    void operator()(py::handle self, const py::object* arguments, py::handle handler_class) const;
};
std::shared_ptr<const ServerInit> server_init(const ServerClass& shape, std::vector<const char*> parameters);
py::object build_server_class(const ServerClass& shape, const std::function<py::cpp_function(py::handle)>& init);

template <size_t>
using Argument = py::object;

// __init__ with one named parameter per entry of `parameters` (the interpreter
// sees their names and handler_class's default in help() and in its errors).
template <size_t... I>
py::cpp_function init_function(py::handle cls, std::shared_ptr<const ServerInit> run,
                               const std::array<const char*, sizeof...(I)>& parameters, py::object default_handler,
                               std::index_sequence<I...>) {
    // Named apart: pybind11 treats a function named __init__ as a constructor
    // of its own classes.
    return py::cpp_function(
        [run](py::object self, Argument<I>... arguments, py::object handler_class) {
            const std::array<py::object, sizeof...(I)> given{std::move(arguments)...};
            (*run)(self, given.data(), handler_class);
        },
        py::is_method(cls), py::name("__init_server__"), py::arg(parameters[I])...,
        py::arg("handler_class") = default_handler);
}
}  // namespace detail

// The class `shape` describes, with __init__(self, <parameters>...,
// handler_class=shape.handler_class): the arguments stored, on_init run, then
// the TCP server made on (host, port) with handler_class. Its server_close
// never waits on a client (see close_server). GIL held.
template <size_t N>
py::object make_server_class(const ServerClass& shape, const std::array<const char*, N>& parameters) {
    auto run = detail::server_init(shape, {parameters.begin(), parameters.end()});
    return detail::build_server_class(shape, [&](py::handle cls) {
        return detail::init_function(cls, run, parameters, shape.handler_class, std::make_index_sequence<N>());
    });
}

}  // namespace orv::core
