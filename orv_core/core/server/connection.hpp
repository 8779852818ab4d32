#pragma once
// A client connection of one of the service's TCP servers, read and written
// on its descriptor with the GIL released. Reading a request follows the
// framing rule of qw_socket_receiver, bounded: a size limit, an idle limit,
// and a short settle wait after a chunk that ends with "}" while the text is
// still unfinished. Writing has the same idle limit. Closing the server wakes
// every connection that is waiting on its client, so a silent client never
// holds up the server's shutdown.
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "orv_core/core/bounds/request_buffer.hpp"
#include "orv_core/core/processes/poll.hpp"

namespace orv::core {

namespace py = pybind11;

struct ReadLimits {
    size_t max_bytes;                    // a longer request is refused unread
    std::optional<double> idle_seconds;  // each wait for data; nothing: no limit
    double settle_seconds;               // how long an unfinished text that ends with "}" waits for more
    // The whole request, from the first wait to the last byte; nothing: no
    // limit. An unfinished text that ends with "}" is taken as it stands
    // when this limit comes during its settle wait.
    std::optional<double> total_seconds = std::nullopt;
    // read_request_buffer: called (without the GIL) before the request's
    // buffer is enlarged to `capacity` bytes, which is then exactly what the
    // buffer takes; it throws a std::runtime_error that says why to refuse
    // the request. Unset: the buffer grows as it needs to.
    std::function<void(size_t capacity)> before_growing = nullptr;
};

// The limits of the service's TCP servers: the settings' max_request_bytes
// and frame_settle_wait, and the server's `timeout` (None: no idle limit),
// which also bounds each wait to write. (While room is short, the server's
// admission holds a connection waiting on its client to first_byte_timeout:
// see core/server/admission.hpp.) GIL held.
ReadLimits server_read_limits(py::handle server);

// The request would pass ReadLimits::max_bytes.
struct RequestTooLarge : std::runtime_error {
    explicit RequestTooLarge(size_t limit);
};

// The server is being closed: the connection was woken without its client.
struct ServerClosing : std::runtime_error {
    ServerClosing();
};

class ClientConnection {
public:
    // `sock` is the accepted socket object; the connection is known to
    // `server` until it is destroyed. Both need the GIL.
    ClientConnection(py::handle server, py::handle sock);
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // Reads one request: up to a chunk that ends with "}" (unless the text is
    // an unfinished JSON object or array, which then settles first), or the
    // peer's close; into storage of exactly the size that `before_growing`
    // agreed to, which goes back to the system whole when the buffer goes.
    // Throws RequestTooLarge, what `before_growing` throws, the interpreter's
    // TimeoutError ("timed out") at the idle or total limit and its OSError
    // on a read error, ServerClosing when woken, ConnectionClosed when the
    // server's admission closed it while it waited on its client.
    RequestBuffer read_request_buffer(const ReadLimits& limits);
    // Writes all of `data`; the same errors, the idle limit applying to each
    // wait for room and the total limit to the whole write.
    void send_all(std::string_view data, std::optional<double> idle_seconds,
                  std::optional<double> total_seconds = std::nullopt);

    // While `server` closes: every connection of it that waits on its client
    // is woken, and one made meanwhile does not wait at all. GIL held.
    static void begin_close(py::handle server);
    static void end_close(py::handle server);

private:
    PyObject* server_;  // identity only
    int fd_;
    std::atomic<bool> closing_{false};
    // The reading of a request, each chunk handed to `append`.
    template <class Append>
    void read_frame(const ReadLimits& limits, Append&& append);
    // Waits for `events`; false at the deadline. Throws ServerClosing.
    bool wait_for(short events, Deadline deadline);
    // Waits for `events` (the caller has let the GIL go): false at the
    // deadline. Throws PollError.
    bool ready_by(short events, Deadline deadline) const;
};

// A threading server's server_close that never waits on a client: the
// connections of `server` waiting on theirs are woken, `before_join` runs,
// then the threading server's own close joins the handler threads. GIL held.
void close_server(py::handle server, const std::function<void()>& before_join = {});

}  // namespace orv::core
