/*
 * Turns seconds given as doubles into limits within [0, kMaxTimeLimit]. clamp_time_limit bounds
 * them, and checked_time_limit first refuses NaN and negatives. time_limit_duration converts a
 * bounded value to a steady-clock duration, and seconds_text prints seconds for messages.
 */
#include "orv_core/core/settings/time_limit.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace orv::core {

double clamp_time_limit(double seconds, double if_nan) {
    // NaN must be tested first: it fails both comparisons below and would be returned unchanged.
    if (std::isnan(seconds)) return if_nan;
    if (seconds < 0) return 0;
    return seconds > kMaxTimeLimit ? kMaxTimeLimit : seconds;
}

double checked_time_limit(double seconds, std::string_view what) {
    if (std::isnan(seconds) || seconds < 0) {
        char shown[32];
        std::snprintf(shown, sizeof shown, "%g", seconds);
        throw std::invalid_argument(std::string(what) + " must be a number of seconds, 0 or more, not " + shown);
    }
    return clamp_time_limit(seconds, 0);
}

std::chrono::steady_clock::duration time_limit_duration(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(clamp_time_limit(seconds, 0)));
}

std::string seconds_text(double seconds) {
    char buf[32];
    auto end = std::to_chars(buf, buf + sizeof buf, seconds).ptr;
    return std::string(buf, end);
}

}  // namespace orv::core
