#pragma once
// Admission of a server's connections within one memory budget and a part
// of the process's descriptors. All connections of a server share the budget
// (read from the settings when the server is made): a connection takes its
// share when it is accepted, before it gets a thread, and enlarges it as its
// request is read, decoded and parsed, and as work starts for it; the
// connections' first shares together hold at most a part of the budget, so
// that the rest stays for what serving them takes. Each connection also
// counts the descriptors that serving it holds, within the server's part of
// those the process has (its soft RLIMIT_NOFILE, read at each accept) beyond
// the ones its own work keeps (workers, files, the back end, the log).
//
// When either cannot hold a new connection, room is short. The new
// connection then waits for room: for a connection to end, or for one that
// waits on its client to have sent nothing for frame_settle_wait (longer
// than a live sender pauses), which is closed for it (the one silent the
// longest first). Only when none comes within that time, or the server has
// been without room for that long already, is the new connection answered
// with the error reply and closed without a thread. While room is short,
// connections waiting on their client are also held to first_byte_timeout:
// for their request's first byte, and between two of its bytes. So a burst
// of the firewall's requests waits its turn instead of being refused, a
// flood of clients holds neither memory, nor threads, nor descriptors past
// the server's, and clients holding idle or stalled connections crowd out no
// client that sends its request; with room to spare, a connection is held as
// long as the server's own time limit allows.
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "orv_core/core/bounds/byte_budget.hpp"
#include "orv_core/core/processes/descriptor_limit.hpp"

namespace orv::core {

namespace py = pybind11;

// What a connection's thread takes as it runs: the read buffer on its
// stack, the interpreter's thread state, the handler's objects.
inline constexpr size_t kThreadShare = 40 << 10;
// Requests that grow past their connection's share may by default take the
// budget only up to this part of it (percent); the rest stays for new
// connections and new work.
inline constexpr size_t kGrowthPercent = 75;
// The connections' first shares together may by default hold the budget up
// to this part of it (percent), so that however many connections are held,
// the requests they carry and the work they start find room.
inline constexpr size_t kConnectionsPercent = 50;

// The descriptors the process keeps for its own work, whatever its limit:
// at least this many, and a quarter of the limit.
inline constexpr size_t kWorkDescriptors = 256;
// A connection is refused whatever the counts say when its own descriptor is
// among the last ones the limit allows: the process has almost none left.
inline constexpr size_t kLastDescriptors = 16;

// The budget cannot hold what a connection asks for: "no room for the
// request: the analysis connections hold their limit of N bytes".
struct NoRoom : std::runtime_error {
    NoRoom(const char* what_for, const ByteBudget& budget);
    using std::runtime_error::runtime_error;
};

// A connection waiting on its client that the server closed while room was
// short: for a new connection, or at first_byte_timeout.
struct ConnectionClosed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct AdmissionRules {
    size_t limit;             // what all connections hold together at most
    size_t connection_share;  // what a connection takes when it is accepted
    std::string holders;      // how messages name the connections ("the analysis connections")
    // The refusal's message, its "{}" filled with the reason, and its category.
    std::string refusal_template;
    std::string category;
    // The parts of the limit (percent) up to which requests growing past
    // their connection's share, and new work (ByteShare::add_work), may take
    // it; the rest stays for new connections.
    size_t growth_percent = kGrowthPercent;
    size_t work_percent = 100;
    // The part (percent) up to which requests being read may take it; the
    // rest of the part for growth stays for requests already read, which
    // finish and give back (see settle_request).
    size_t read_percent = kGrowthPercent;
    // The part (percent) of it that the connections' first shares may hold
    // together: no more connections than that are admitted at once.
    size_t connections_percent = kConnectionsPercent;
    // What serving a connection may hold at first (its socket among them;
    // see settle_descriptors), and the part (percent) of the process's
    // descriptors beyond kWorkDescriptors that the server's connections may
    // hold together.
    size_t descriptors_per_connection = 1;
    size_t descriptor_percent = 100;
};

// A server's set-up, before it binds: its budget under `rules`. GIL held.
void make_admission(py::handle server, AdmissionRules rules);

// Once `listening` (a server's listening socket) listens: the system hands
// it a connection once the client's first bytes have come, or when
// frame_settle_wait (at least a second) has passed without them, so that
// the admission sees what a client has sent and a client that sends nothing
// holds nothing of the service meanwhile. Where the system cannot, nothing
// changes.
void accept_on_first_bytes(int listening);

// The accept loop's step for `request` (GIL held): the connection's share,
// which holds its part of the descriptors as long as it lives. When room is
// short it waits for room (the GIL released), closing for it a connection
// that has waited on its client the longest, past frame_settle_wait; null
// when none comes, the connection answered with the error reply, closed, and
// counted for the refusal message (written at most once a second, with the
// count of connections refused meanwhile). A server made without an
// admission gives a share without a limit.
std::shared_ptr<ByteShare> admit(py::handle server, py::handle request);

// The server's serve-loop tick (at least twice a second; GIL held): while
// room is short, the connections waiting on their client past
// first_byte_timeout are closed; the count of refusals held back is written
// once its second has passed and no refusal has come for a quarter of it.
void admission_actions(py::handle server);

// The descriptors a server's connections may hold together under `limit`
// (descriptor_limit(), core/processes/descriptor_limit.hpp).
size_t descriptor_part(size_t limit, const AdmissionRules& rules);

// For the connection the calling thread serves, without the GIL. Its client
// has sent bytes of its request, or its end: the connection waits on it
// anew from now. Throws ConnectionClosed when the server closed it
// meanwhile.
void request_progress();
// Its request is read whole: it no longer waits on its client. Throws
// ConnectionClosed when the server closed it meanwhile.
void request_read();
// The connection of `server` on descriptor `fd` is about to be closed (by
// the thread that serves it, or, after an error, by the accept loop): the
// server may no longer close it. Before the descriptor is closed. GIL held.
void connection_closing(py::handle server, int fd);
// It holds `count` descriptors from now, no more than it was admitted with:
// what it opened for a step that is over, or will not open, goes back.
void settle_descriptors(size_t count);

// While it lives, connection_share() in the calling thread is `share`: the
// thread that serves an admitted connection holds one for the handling.
class ServingShare {
public:
    explicit ServingShare(std::shared_ptr<ByteShare> share);
    ~ServingShare();
    ServingShare(const ServingShare&) = delete;
    ServingShare& operator=(const ServingShare&) = delete;
};

// The share of the connection that the calling thread serves; a share
// without a limit for a handler that a server without an admission runs.
std::shared_ptr<ByteShare> connection_share();

// Grows `share` to cover the thread, the request's buffer of `capacity`
// bytes and `more` (what decoding and parsing it will take); NoRoom for "the
// request" when the budget cannot hold them.
void cover_request(ByteShare& share, size_t capacity, size_t more);
// Grows `share` to cover the thread and the buffer of a request being read,
// waiting up to `wait` for room (see room_wait); NoRoom for "the request"
// when it gets none. Without the GIL.
void cover_reading(ByteShare& share, size_t capacity, std::chrono::steady_clock::duration wait);

// How long a request's step waits for room that other requests' steps give
// back (seconds, scaled by the settings' wait_scale): a burst of large
// requests takes turns at their costliest steps, which last milliseconds.
inline constexpr double kRoomWait = 10;

// kRoomWait as the settings scale it now. GIL held.
std::chrono::steady_clock::duration room_wait();

// Sets `share` to the thread and `held` bytes: what the request holds now
// and what its next step makes, so that it holds the budget for what it
// holds at each step rather than for its costliest one. Never below the
// connection's first share. Growing, it waits up to kRoomWait for room
// (GIL released), unless the budget's part for growth could never hold it;
// NoRoom for "the request" when it gets none. GIL held.
void settle_request(ByteShare& share, size_t held);

}  // namespace orv::core
