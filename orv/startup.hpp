#pragma once
// Bringing up what runs beside the main loop: the management server, the API
// firewall, the event-collector process, the analysis server and the
// country-code thread. Nothing started here is ever stopped or joined.
#include "orv/service.hpp"

namespace orv::service {

void start_management_server(Service& s);
void start_api_firewall(Service& s);
void start_event_collector(Service& s);
void start_analysis_server(Service& s);
void start_country_code_thread(Service& s);

}  // namespace orv::service
