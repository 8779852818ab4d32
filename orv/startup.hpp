#pragma once
// Bringing up what runs beside the main loop: the management server, the API
// firewall, the event-collector process, the analysis server and the
// country-code thread, and the nginx reload a stop may have left owed.
// Nothing started here is ever stopped or joined (the event collector is
// started again by the main loop when it ends: event_collector_watch.hpp).
#include "orv/service.hpp"
#include "orv_core/core/processes/descriptor_limit.hpp"

namespace orv::service {

// Reloads nginx for files the shared installer replaced before the last stop
// whose reload did not succeed (core/files/owed_reload.hpp), in a thread of its
// own: the sockets do not depend on nginx, so a reload that hangs keeps
// neither closed. Returns the thread; wait for it (wait_for_owed_reload)
// before anything installs a file for nginx.
py::object start_owed_reload(Service& s);
void wait_for_owed_reload(py::handle thread);

// Logs the soft limit of open files that the start raised toward what the
// service is made for (core/processes/descriptor_limit.hpp): below it, the
// servers admit fewer connections at once.
void log_open_files_limit(py::handle log, const core::DescriptorLimits& limits);

void start_management_server(Service& s);
void start_api_firewall(Service& s);
// Probes the event status, then starts the event collector.
void start_event_collector(Service& s);
// A new event-collector process, with the event status probed at start-up:
// a copy of this process that ends with it, its pidfd held for a stop.
// Throws core::Stopping once a stop has begun. Call from the main thread:
// the child ends with the thread that forked it.
void fork_event_collector(Service& s);
void start_analysis_server(Service& s);
void start_country_code_thread(Service& s);

}  // namespace orv::service
