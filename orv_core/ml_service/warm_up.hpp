#pragma once
// The template's warm-up. The first analysis in a process initialises much on
// the way (imports, caches, the libraries' own first-call work). The template
// does it once, on made-up requests for each model, so that no worker does it
// again.
#include <pybind11/pybind11.h>

namespace orv::ml_service {

namespace py = pybind11;

// Analyses made-up requests with each model of `server`: one like most, and
// one that looks like an attack, so that the steps of a hit (the
// false-positive table, the training record) run once too. Nothing of it
// leaves the process: its logger and its queue, the event and training
// queues and the memory reading are stand-ins meanwhile, and the real ones
// are back when it returns or throws. An analysis's own failure is ignored.
// GIL held.
void warm_up(py::handle server);

}  // namespace orv::ml_service
