#pragma once
// Admission to the management server (see core/server/admission.hpp): its
// connections share the budget of the settings' mgmt_max_held_bytes, read
// when the server is made, and a GeoIP look-up takes its share while it runs.
// Requests that grow past their connection's share, look-ups and new
// connections each have a part of it that the ones before cannot take, and
// the connections' first shares hold at most a third of it, so that
// however many connections are held, their look-ups find room.
#include <pybind11/pybind11.h>

#include <cstddef>

#include "orv_core/core/server/admission.hpp"

namespace orv::management {

namespace py = pybind11;

using core::connection_share;
using core::NoRoom;

// What a connection takes when it is accepted: its thread, and room for a
// request of a few hundred bytes with its text and its parse, so that such a
// request, once admitted, is always served.
inline constexpr size_t kConnectionShare = 64 << 10;
// What a GeoIP look-up adds while it runs: its thread, its cache
// connection and record, its HTTPS session with its TLS connection (the
// trust store is the process's, read once; libcurl's buffers at their small
// sizes, core/http/session.hpp), and an ordinary answer of up to
// kAnswerInLookupShare bytes with its parse. Measured with its connection,
// 120 and 240 look-ups at once against a service answering a 4-KiB record
// after 1.2 s: 123 KiB each of the allocator's memory in use, and 40 and 15
// kB each of the threads' stacks and the interpreter's frames as touched,
// 176 KiB in all against the 184 that kConnectionShare and this count.
inline constexpr size_t kLookupShare = 120 << 10;
// A longer answer (the client reads up to 64 KiB) is counted whole, with its
// text and its parse, once it has come and before it is decoded.
inline constexpr size_t kAnswerInLookupShare = 4 << 10;
// The parts of the budget (percent). The connections' first shares may hold
// it up to the first part (253 connections of 64 KiB in the shipped 48 MiB),
// so that however many connections are held, their look-ups find room.
// Requests that grow past their connection's share may take it only up to
// the same part, so that a flood of long requests leaves room for GeoIP
// look-ups: idle connections and long requests hold what they held in a
// budget of 32 MiB with half of it for each. Look-ups may take it up to the
// next part: with their connections, 219 look-ups in the shipped budget,
// within the seven eighths of the connections admitted past which room is
// short, so that the operator's command finds a connection and room however
// many look-ups run; the rest stays for new connections (and connections
// waiting on their client give way to them: core/server/admission.hpp).
inline constexpr size_t kConnectionsPercent = 33;
inline constexpr size_t kRequestsPercent = 33;
inline constexpr size_t kLookupsPercent = 82;

// What serving a connection may open: its socket, its thread's connection to
// the shared state's manager, and a GeoIP look-up's HTTPS and cache
// connections and its thread's manager connection. The connections take a
// quarter of the descriptors the process has for connections (the analysis
// server's the rest).
inline constexpr size_t kDescriptorsPerConnection = 5;
inline constexpr size_t kDescriptorPercent = 25;

// MGMTServer's set-up, before it binds: the server's budget.
void make_budget(py::handle server);

// MGMTServer.process_request(request, client_address): the connection's share
// taken, then its thread started as the threading server starts it; or, with
// no room, the default reply and the close. GIL held.
void process_request(py::object server, py::object request, py::object client_address);

}  // namespace orv::management
