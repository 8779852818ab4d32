#pragma once
// Time that tests can control: every fixed wait of the service goes through
// sleep_for, scaled by the wait_scale setting, and every reading of the date
// by the main loop through wall_clock.
#include <functional>

namespace orv::core {

// Sleeps `seconds` × wait_scale. Releases the GIL when the caller holds it.
void sleep_for(double seconds);

// Seconds since the epoch, as time.time() gives them: the system's clock, or
// the one a test has put in its place.
double system_time();
using WallClock = std::function<double()>;
WallClock& wall_clock();
inline double wall_time() { return wall_clock()(); }

}  // namespace orv::core
