#pragma once
// Time limits in seconds as the service receives them (settings, a server's
// `timeout`, a request's time-outs) made safe to convert: a double outside
// the range of the clock's or a system call's integer is undefined
// behaviour there, and a NaN compares false with every bound.
#include <chrono>
#include <string>
#include <string_view>

namespace orv::core {

// The longest time limit the service converts: 1,000,000 s (11.6 days),
// longer than any wait it has, and far within every integer it becomes
// (nanoseconds of the steady clock, milliseconds of poll() and libcurl).
inline constexpr double kMaxTimeLimit = 1e6;

// `seconds` within [0, kMaxTimeLimit]: below 0 gives 0, above the maximum
// (infinity included) the maximum, NaN gives `if_nan`.
double clamp_time_limit(double seconds, double if_nan);

// A time limit an operator or a caller sets: NaN and negative values are
// refused with std::invalid_argument naming `what`; above the maximum
// (infinity included) gives the maximum.
double checked_time_limit(double seconds, std::string_view what);

// `seconds` (clamped, NaN as 0) as a duration of the steady clock.
std::chrono::steady_clock::duration time_limit_duration(double seconds);

// Seconds as a message shows them, the shortest text that reads back the
// same: "120", "0.5".
std::string seconds_text(double seconds);

}  // namespace orv::core
