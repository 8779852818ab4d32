#include "orv_core/core/settings/settings.hpp"

namespace orv::core {

Settings& settings() {
    static Settings* s = new Settings();  // never destroyed: read from worker threads at exit
    return *s;
}

std::string geoip_api_uri() { return "https://" + settings().geo_host + "/geoip/v3?"; }
std::string geocc_api_uri() { return "https://" + settings().geo_host + "/geocc/v1?"; }

}  // namespace orv::core
