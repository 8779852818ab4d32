/*
 * Keeps the one process-wide Settings and derives values from it at each call: the geolocation
 * URLs from geo_host, and warnings for settings that are set yet no longer act.
 */
#include "orv_core/core/settings/settings.hpp"

namespace orv::core {

Settings& settings() {
    static Settings* s = new Settings();  // never destroyed: read from worker threads at exit
    return *s;
}

std::string geoip_api_uri() { return "https://" + settings().geo_host + "/geoip/v3?"; }
std::vector<std::string> settings_without_effect() {
    std::vector<std::string> warnings;
    // Presence is tested, not the value, so a set value of 0 still warns.
    if (settings().model_request_timeout)
        warnings.emplace_back(
            "The setting model_request_timeout has no effect any more: the model exchange is bounded by its "
            "progress and by model_archive_limit");
    return warnings;
}

std::string geocc_api_uri() { return "https://" + settings().geo_host + "/geocc/v1?"; }

}  // namespace orv::core
