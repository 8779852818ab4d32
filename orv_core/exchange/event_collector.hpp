#pragma once
// The event-collector process: every event record that log_processing puts
// on q_ec becomes an event row, and each cycle's rows go to the back end's
// event collector as one batch.
#include <pybind11/pybind11.h>

#include <string>

namespace orv::exchange {

namespace py = pybind11;

// As exported: the whole life of the process; does not return. Finds the
// local IPv4 address once, then cycles: drains q_ec (rows kept only when
// `event_status` is true), posts a non-empty batch {"key", "events"} as JSON
// to `url` (30-s time-out), pauses 0.01 s. After a post that failed (the
// request fails or the answer is not 20x: its batch is dropped) or whose 20x
// answer cannot be read for its status, the next post waits: 1 s, doubling
// to 30 s, back to none after a 20x answer read for its status (all waits
// scaled by settings().wait_scale), so that the collector's own failure
// messages, events of its next batch, never make a loop of posts.
// The events of a batch are counted, from their take until their post
// returns, in memory the main process shares (core/state/event_tally.hpp):
// a collector killed meanwhile loses them, and the main process says how
// many as it starts the next one.
// KeyboardInterrupt ends it.
void log_and_event_collector(py::handle event_status, py::handle url, py::handle key, py::handle uuid,
                             py::handle headers, py::handle proxies, py::handle log, py::handle debug);

// The local-address probe: the address of this host's route toward
// 10.254.254.254 (a UDP connect sends nothing), "127.0.0.1" when there is no
// route, "" when no socket could be made (reported through log_processing).
std::string local_address(py::handle log);

}  // namespace orv::exchange
