#pragma once
// The service's one log: every thread and process puts its records on an
// inter-process queue (core/state/log_queue.hpp); one listener thread of the
// main process writes them to the rotating file orv.log.
#include <pybind11/pybind11.h>

#include <string>

namespace orv::service {

namespace py = pybind11;

struct LogSetup {
    std::string file;     // the log file
    py::object q_log;     // the inter-process queue of log records
    py::object listener;  // the queue listener with its thread
    py::object log;       // the logger "MAIN"
};

// Sets up logging in the directory settings.log_dir (which must exist).
// Errors reach the caller: nothing can be logged yet.
LogSetup set_up_logging();

// Stops the log listener once the records queued before the call are
// written, waiting for that at most kServiceStopGrace: an end never waits
// on a log file that takes no writes (a line on standard output then says
// that records were not written).
void stop_listener(py::handle listener);

}  // namespace orv::service
