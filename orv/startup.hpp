#pragma once
// Bringing up what runs beside the main loop: the management server, the API
// firewall, the event-collector process, the analysis server and the
// country-code thread, after the nginx reload a stop may have left owed.
// Nothing started here is ever stopped or joined.
#include "orv/service.hpp"

namespace orv::service {

// Reloads nginx for files the shared installer replaced before the last stop
// whose reload did not follow (core/owed_reload.hpp). Before anything else
// installs a file.
void reload_nginx_if_owed(Service& s);

void start_management_server(Service& s);
void start_api_firewall(Service& s);
void start_event_collector(Service& s);
void start_analysis_server(Service& s);
void start_country_code_thread(Service& s);

}  // namespace orv::service
