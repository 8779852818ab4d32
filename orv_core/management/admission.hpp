#pragma once
// Admission to the management server. Its connections share one budget of
// memory (the settings' mgmt_max_held_bytes, read when the server is made): a
// connection takes its share when it is accepted, before it gets a thread,
// and enlarges it as its request is read and parsed and when a GeoIP look-up
// starts for it. When the budget cannot hold a new connection, the connection
// is answered with the default reply at once and closed without a thread, so
// that a flood of clients holds neither memory nor threads past the budget.
// The refusals are logged at most once every 10 s, with their count.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <stdexcept>

#include "orv_core/core/byte_budget.hpp"

namespace orv::management {

namespace py = pybind11;

// What a connection takes when it is accepted: its thread as it runs (the
// read buffer on its stack, the interpreter's thread state, the handler's
// objects), and room for a request of a few hundred bytes with its text and
// its parse, so that such a request, once admitted, is always served.
inline constexpr size_t kConnectionShare = 64 << 10;
// The part of that share that the thread itself takes.
inline constexpr size_t kThreadShare = 40 << 10;
// What a GeoIP look-up adds while it runs: its thread, its cache
// connection, its HTTPS session (about 1 MB with the system's CA bundle
// loaded, as measured), its answer of at most 64 KiB and the answer's parse.
inline constexpr size_t kLookupShare = 1280 << 10;
// Requests that grow past their connection's share may take the budget only
// up to this part of it, so that a flood of long requests leaves room for
// GeoIP look-ups; look-ups may take it up to the next part, and the rest
// stays for new connections, so that the operator's command finds room
// while look-ups hold all they may.
inline constexpr size_t kGrowthPercent = 50;
inline constexpr size_t kWorkPercent = 75;

// The budget cannot hold what a connection asks for.
struct NoRoom : std::runtime_error {
    NoRoom(const char* what_for, size_t limit);
};

// MGMTServer's set-up, before it binds: the server's budget.
void make_budget(py::handle server);

// MGMTServer.process_request(request, client_address): the connection's share
// taken, then its thread started as the threading server starts it; or, with
// no room, the default reply and the close. GIL held.
void process_request(py::object server, py::object request, py::object client_address);

// The share of the connection that the calling thread serves. A handler that
// a server of another kind runs has no budget: it gets a share without a
// limit.
std::shared_ptr<core::ByteShare> connection_share();

}  // namespace orv::management
