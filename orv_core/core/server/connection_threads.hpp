#pragma once
// Serving each accepted connection in a thread of its own, as the
// interpreter's threading server does, with one difference: a thread whose
// connection is done waits a little for the next one instead of ending. It
// keeps what it has set up, such as its connection to the manager, so a
// request does not pay for a new thread and a new authenticated manager
// connection. There are always as many threads as connections being served
// at once; they are the interpreter's non-daemon threads, listed where the
// threading server lists its own, so closing the server joins them.
#include <pybind11/pybind11.h>

namespace orv::core {

namespace py = pybind11;

// The server's process_request(request, client_address): the connection is
// admitted within the server's budget (core/server/admission.hpp), or answered and
// closed at once without a thread. GIL held.
void process_request(py::object server, py::object request, py::object client_address);

// Lets the waiting threads of `server` end once no connection is left for
// them; call before the server's close joins them. GIL held.
void stop_connection_threads(py::handle server);

}  // namespace orv::core
