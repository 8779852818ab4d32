#pragma once
// Time that tests can control: every fixed wait of the service goes through
// sleep_for, scaled by the wait_scale setting, every reading of the date by
// the main loop through wall_clock, and every interval it measures through
// monotonic_clock.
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

// Seconds from an arbitrary start on a clock that setting the date does not
// move (the system's monotonic clock, as time.monotonic() gives it), or the
// one a test has put in its place. For intervals: an hour measured on the
// date would stop when the date is set back, and end early when it is set
// forward.
double system_monotonic_time();
using MonotonicClock = std::function<double()>;
MonotonicClock& monotonic_clock();
inline double monotonic_time() { return monotonic_clock()(); }

}  // namespace orv::core
