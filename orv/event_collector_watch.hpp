#pragma once
// The event collector kept running. Its end (killed, crashed) would stop
// every event for good: the records logged meanwhile wait on q_ec, in the
// shared state's manager, but nothing would take them. So the main loop's
// pause watches it: an end is said in the log, with the events the
// collector held (core/state/event_tally.hpp), and a new collector is
// started at once with the event status probed at start-up; it sends what
// waits on q_ec. At most one start a pause: a collector that ends as soon as
// it starts costs a fork and a line a cycle, never a loop of them. None
// during a stop or the service's end, whose children end on purpose, nor
// once the shared state is lost (the service is restarting, and nothing is
// left to drain).
#include "orv/service.hpp"

namespace orv::service {

// The main loop's pause of `seconds` (scaled by wait_scale, as every fixed
// wait), watching the event collector meanwhile.
void pause_watching_event_collector(Service& s, double seconds);

}  // namespace orv::service
