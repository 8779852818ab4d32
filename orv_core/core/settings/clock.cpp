/*
 * Routes the service's waits and time readings. sleep_for scales a wait by wait_scale and sleeps
 * with the GIL released. wall_clock and monotonic_clock hold replaceable functions, set here to
 * the system readers, and wall_time and monotonic_time call whatever they hold.
 */
#include "orv_core/core/settings/clock.hpp"

#include <chrono>
#include <thread>

#include "orv_core/core/interp/gil.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/settings/time_limit.hpp"

namespace orv::core {

void sleep_for(double seconds) {
    // For example, sleep_for(5) at wait_scale 0.1 sleeps 0.5 s; the clamp turns a NaN product into
    // 0 and cuts a huge one to kMaxTimeLimit.
    const auto d = time_limit_duration(seconds * settings().wait_scale);
    without_gil([&] { std::this_thread::sleep_for(d); });
}

double system_time() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

WallClock& wall_clock() {
    static auto* clock = new WallClock(system_time);  // never destroyed: read until the process ends
    return *clock;
}

double system_monotonic_time() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

MonotonicClock& monotonic_clock() {
    static auto* clock = new MonotonicClock(system_monotonic_time);  // as wall_clock
    return *clock;
}

}  // namespace orv::core
