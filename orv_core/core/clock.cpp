/*
 * Scales each sleep by the wait_scale setting and, when this thread holds the GIL, releases it for
 * the sleep so other Python threads run.
 */
#include "orv_core/core/clock.hpp"

#include <pybind11/pybind11.h>

#include <chrono>
#include <thread>

#include "orv_core/core/settings.hpp"

namespace orv::core {

void sleep_for(double seconds) {
    auto d = std::chrono::duration<double>(seconds * settings().wait_scale);
    if (PyGILState_Check()) {
        pybind11::gil_scoped_release nogil;
        std::this_thread::sleep_for(d);
    } else {
        std::this_thread::sleep_for(d);
    }
}

}  // namespace orv::core
