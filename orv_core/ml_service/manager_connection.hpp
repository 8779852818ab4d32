#pragma once
// The manager connections of workers forked ahead of time. A connection goes
// from worker to worker through the template: a worker that ends with it at
// rest leaves it for the next one, which then costs the manager no new
// connection (a thread and an authentication). GIL held throughout.
#include "orv_core/core/processes/unique_fd.hpp"

namespace orv::ml_service {

// Opens this process's manager connection as its proxies would at their
// first call; false when the manager cannot be reached (an analysis then
// meets that as it would have).
bool connect_to_manager();

// A manager connection opened as a proxy opens it, then taken out of this
// process's proxies; empty when the manager cannot be reached.
core::UniqueFd open_manager_connection();

// In a worker: makes `fd` the connection its proxies use, as if they had
// opened it themselves (they share one connection per thread).
void adopt_manager_connection(int fd);

// A connection that a worker ended with, nothing left to read on it and the
// manager still there: every call the worker made was answered in full.
bool connection_at_rest(int fd);

}  // namespace orv::ml_service
