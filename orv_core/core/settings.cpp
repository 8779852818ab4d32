#include "orv_core/core/settings.hpp"

namespace orv::core {

Settings& settings() {
    static Settings* s = new Settings();  // never destroyed: read from worker threads at exit
    return *s;
}

}  // namespace orv::core
