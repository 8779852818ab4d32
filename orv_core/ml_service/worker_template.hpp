#pragma once
// The prepared process that forks analysis workers (the template), and the
// waiting workers' side of the hand-over. See worker_pool.hpp for the whole.
#include <pybind11/pybind11.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace orv::ml_service {

namespace py = pybind11;

// On a control socket, from a template: a waiting worker, with its four
// descriptors (request channel, reply file, pidfd, exit-status pipe); another
// template, with its control socket; or a fork that failed. To a template
// (int32): how many more workers to fork, or kForkTemplate.
struct ControlMessage {
    int32_t pid;    // > 0: a worker; < 0: a template, -pid; 0: the fork failed
    int32_t error;  // its errno
};
constexpr int kWorkerFds = 4;
// On a worker's channel, from the worker: this byte once it is ready for its
// request (its start done), and its exit code (int32) as its last act.
constexpr char kWorkerReady = 'r';
constexpr int32_t kForkTemplate = -1;

bool send_message(int sock, const ControlMessage& m, const int* fds, int nfds);
// The bytes of one message (0: the other end is gone); its descriptors in `fds`.
ssize_t receive_message(int sock, ControlMessage& m, int* fds, int& nfds);

// The request as a waiting worker receives it: the settings now, the worker
// body when a test has replaced it, the worker's arguments as the handler has
// them (without the queue, the maps and the logger, which the worker takes
// from its own copy of the server) and the position of the model's maps.
py::bytes encode_request(py::handle body, py::tuple args, py::handle model_index);

// In the just forked template: prepares it, then forks workers as the
// control socket asks, until it closes.
[[noreturn]] void run_template(int control, py::object server);

}  // namespace orv::ml_service
