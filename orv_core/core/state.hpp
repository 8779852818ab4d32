#pragma once
// The shared state the core module creates at import: zone lists, limits,
// the analysis semaphore, the manager with its namespace and the two queues.
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace orv::core {

namespace py = pybind11;

inline constexpr std::array<std::string_view, 7> kZones = {"uri", "args", "ua", "cookie",
                                                           "referer", "other_headers", "body"};
inline constexpr std::array<std::string_view, 5> kB64Zones = {"uri", "args", "cookie",
                                                              "other_headers", "body"};
inline constexpr std::array<std::string_view, 4> kKvZone = {"args", "cookie", "other_headers",
                                                            "body"};
inline constexpr std::string_view kDynErrResponse = "{\"status\": \"error\"}";

inline constexpr int kOaProcessingTimeout = 5;
inline constexpr int kAiProcessingTimeout = 60;
inline constexpr int kAiResponseTimeout = kAiProcessingTimeout * 3 / 2;  // 90
inline constexpr int kOrvGeoipRespTimeout = 2;
inline constexpr int kLimitBody = 5120;
inline constexpr int kLimitDataKt = 51200;
// Texts of at most this many code points carry too little to analyse: such a
// zone value is not normalized, such a value inside it is not decoded, such
// an item is not classified.
inline constexpr size_t kShortTextLength = 3;

bool is_zone(std::string_view name);
bool is_b64_zone(std::string_view name);
bool is_kv_zone(std::string_view name);

// The interpreter objects shared by every thread and process of the service.
// Created once per process at the module's first import; never destroyed
// (the interpreter's own shutdown stops the manager).
struct SharedState {
    long cpu_count = 0;
    py::object ai_semaphore, manager, ns, q_kt, q_ec;
    bool ready = false;
};

SharedState& shared();

// Runs the start-up on the module, or re-exports the objects when this process
// already ran it (a second import must not start a second manager).
void start_up(py::module_& m);

}  // namespace orv::core
