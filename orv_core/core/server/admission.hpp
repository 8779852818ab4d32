#pragma once
// Admission of a server's connections within one memory budget and a part
// of the process's descriptors. All connections of a server share the budget
// (read from the settings when the server is made): a connection takes its
// share when it is accepted, before it gets a thread, and enlarges it as its
// request is read, decoded and parsed, and as work starts for it. Each
// connection also counts the descriptors that serving it may open, within
// the server's part of those the process has (its soft RLIMIT_NOFILE, read
// at each accept) beyond the ones its own work keeps (workers, files, the
// back end, the log). When either cannot hold a new connection, the oldest
// connection of the server that has sent nothing yet is closed and hands its
// share on to the new one; when there is none, the new connection is
// answered with the error reply at once and closed without a thread. So a
// flood of clients holds neither memory, nor threads, nor descriptors past
// the server's, and one holding idle connections crowds out no client that
// sends its request.
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "orv_core/core/bounds/byte_budget.hpp"

namespace orv::core {

namespace py = pybind11;

// What a connection's thread takes as it runs: the read buffer on its
// stack, the interpreter's thread state, the handler's objects.
inline constexpr size_t kThreadShare = 40 << 10;
// Requests that grow past their connection's share may by default take the
// budget only up to this part of it (percent); the rest stays for new
// connections and new work.
inline constexpr size_t kGrowthPercent = 75;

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

// A connection closed for a new one while it had sent nothing.
struct ConnectionEvicted : std::runtime_error {
    explicit ConnectionEvicted(const std::string& holders);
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
    // What serving a connection may open (its socket among them), and the
    // part (percent) of the process's descriptors beyond kWorkDescriptors
    // that the server's connections may hold together.
    size_t descriptors_per_connection = 1;
    size_t descriptor_percent = 100;
};

// A server's set-up, before it binds: its budget under `rules`. GIL held.
void make_admission(py::handle server, AdmissionRules rules);

// The accept loop's step for `request` (GIL held): the connection's share,
// which holds its part of the descriptors as long as it lives; or, when
// neither the budget nor the descriptors can hold it and no connection of
// the server is silent, null, the connection answered with the error reply,
// closed, and counted for the refusal message (written at most once in 10 s,
// with the count of connections refused meanwhile). A server made without an
// admission gives a share without a limit.
std::shared_ptr<ByteShare> admit(py::handle server, py::handle request);

// The soft limit of the process's descriptors.
size_t descriptor_limit();
// The descriptors a server's connections may hold together under `limit`.
size_t descriptor_part(size_t limit, const AdmissionRules& rules);

// The connection the calling thread serves has received its first bytes, or
// its end: it is no longer one that a new connection may close. Throws
// ConnectionEvicted when it was closed for one meanwhile. Without the GIL.
void first_bytes_arrived();
// The connection the calling thread serves is about to be closed: no new
// connection may close it any more. Before its descriptor is closed.
void connection_closing();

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
