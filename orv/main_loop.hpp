#pragma once
// The main loop: every 10 s the hourly country-code refresh, the
// synchronization of the firewall-API items, the API firewall, the KT
// exchange, the model exchange and the clean-up of old request files.
#include "orv/service.hpp"

namespace orv::service {

// The item table with empty hashes.
void prepare_items(Service& s);

// One cycle (its 10-s wait first, which watches the event collector:
// event_collector_watch.hpp).
void run_cycle(Service& s);

}  // namespace orv::service
