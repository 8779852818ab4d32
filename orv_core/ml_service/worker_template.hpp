#pragma once
// The prepared process that forks analysis workers (the template). See
// worker_pool.hpp for the whole.
#include <pybind11/pybind11.h>

#include <cstdint>

#include "orv_core/core/processes/unique_fd.hpp"

namespace orv::ml_service {

namespace py = pybind11;

// On a control socket, from a template: a waiting worker, with its four
// descriptors (request channel, reply file, pidfd, exit-status pipe); another
// template, with its control socket and its pidfd; or a fork that failed. To a template
// (int32): how many more workers to fork, or kForkTemplate.
struct ControlMessage {
    int32_t pid;    // > 0: a worker; < 0: a template, -pid; 0: the fork failed
    int32_t error;  // its errno
};
constexpr int kWorkerFds = 4;
constexpr int32_t kForkTemplate = -1;

// In the just forked template: prepares it, then forks workers as the
// control socket asks, until it closes.
[[noreturn]] void run_template(core::UniqueFd control, py::object server);

}  // namespace orv::ml_service
