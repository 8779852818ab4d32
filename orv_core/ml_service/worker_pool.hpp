#pragma once
// Analysis workers forked ahead of time.
//
// At its first request with a model, an analysis server forks a prepared
// process, the template: a copy of the service after start-up and model
// loading, single-threaded, its heap frozen so that the collector of a child
// never writes to the pages it shares. The template does nothing but fork
// workers. Each worker goes through the after-fork handling of a
// multiprocessing child, takes over a manager connection that an earlier
// worker ended with at rest (or opens one), and waits for exactly one
// request. A handler takes a waiting worker, hands it the
// request and waits for its end as for any worker; the template forks a
// replacement meanwhile. The forks thus cost the service neither its GIL nor
// the request's time, and every request still runs in a fresh process that
// nothing else has used: a worker's state is the service's state when the
// template was made, and what can change later (the false-positive table,
// the schema names, the settings, the worker body of the tests) is read at
// request time or handed over with the request.
//
// A worker takes and gives back no reference of the manager's shared
// objects: the service holds them for its whole life, and each reference
// would cost a manager connection at the worker's start and another at its
// end.
//
// Nothing of the pool outlives the service, however the service ends. Every
// child keeps only its own of the descriptors it inherited, so the service's
// ends of the control sockets and channels are the service's alone and close
// with it: a template then ends at its closed control socket, a waiting
// worker at its closed channel, and a worker at work by a thread that watches
// its channel. The templates and the probe a template forks end with it.
#include <pybind11/pybind11.h>

#include <memory>

#include "orv_core/ml_service/handover.hpp"
#include "orv_core/ml_service/worker_process.hpp"

namespace orv::ml_service {

namespace py = pybind11;

// Starts the worker of one request of `server`: one of its pool handed the
// request, or, when the pool cannot give one by `deadline` (the request's
// own), one forked now. Throws the interpreter's OSError when no process can
// be had, core::SharedStateLost when the shared state is lost. GIL held.
std::unique_ptr<Worker> start_worker(py::handle server, const Handover& request,
                                     Worker::Clock::time_point deadline);

// Ends the pool of `server`: the template and the waiting workers end;
// workers at work finish. GIL held.
void close_worker_pool(py::handle server);

}  // namespace orv::ml_service
