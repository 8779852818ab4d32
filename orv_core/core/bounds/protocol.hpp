#pragma once
// What the service and its peers say to each other, named once: the request's
// zones, the analysis modes, the reply codes and the reply's form, the error
// reply, the time limits and size limits of the exchanges, the least a request
// must hold, and the kinds of training record the worker makes of a request.
// Header only, no interpreter: the servers, the analysis worker and the main
// program all speak it (the core module exports the lists and limits at its
// start-up under their lower-case names: zones, dyn_err_response, ...).
#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace orv::core {

// The zones of a request, in their order; those whose values may carry
// base64; those that hold key=value pairs.
inline constexpr std::array<std::string_view, 7> kZones = {"uri", "args", "ua", "cookie",
                                                           "referer", "other_headers", "body"};
inline constexpr std::array<std::string_view, 5> kB64Zones = {"uri", "args", "cookie",
                                                              "other_headers", "body"};
inline constexpr std::array<std::string_view, 4> kKvZone = {"args", "cookie", "other_headers",
                                                            "body"};

inline bool is_zone(std::string_view name) {
    return std::find(kZones.begin(), kZones.end(), name) != kZones.end();
}
inline bool is_b64_zone(std::string_view name) {
    return std::find(kB64Zones.begin(), kB64Zones.end(), name) != kB64Zones.end();
}
inline bool is_kv_zone(std::string_view name) {
    return std::find(kKvZone.begin(), kKvZone.end(), name) != kKvZone.end();
}

// Texts of at most this many code points carry too little to analyse: such a
// zone value is not normalized, such a value inside it is not decoded, such
// an item is not classified.
inline constexpr size_t kShortTextLength = 3;

// What a request asks for (its `analysis_mode`): the models only, or the
// OpenAPI inspection as well.
enum class AnalysisMode { kModels = 2, kModelsAndOpenApi = 3 };

// The one-digit code of an analysis reply, named after it.
enum class Reply : char {
    k0Clean = '0',          // nothing found
    k1Attack = '1',         // attack found; the hit zones' labels follow
    k2NoModel = '2',        // no model applied
    k3Failed = '3',         // the analysis failed
    k4NotPossible = '4',    // analysis not possible (memory, time limit, worker failure)
    k5BlockedByApi = '5',   // blocked by OpenAPI inspection; the inspection result follows
    k6AttackBlocked = '6',  // attack found and blocked: labels, then the inspection result
};

// request_id "," code, then each field after a ",": "r1,1,ARGS|BODY". No
// terminator.
inline std::string reply(std::string_view request_id, Reply code,
                         std::initializer_list<std::string_view> fields = {}) {
    std::string out;
    out.reserve(request_id.size() + 2);
    out.append(request_id).push_back(',');
    out.push_back(static_cast<char>(code));
    for (std::string_view f : fields) out.append(",").append(f);
    return out;
}

// The reply of either server to a request it cannot serve.
inline constexpr std::string_view kDynErrResponse = "{\"status\": \"error\"}";

// Time limits in seconds: an OpenAPI inspection; a worker's analysis of one
// request; the analysis server's wait on a client (half as long again); an
// answer of the GeoIP service.
inline constexpr int kOaProcessingTimeout = 5;
inline constexpr int kAiProcessingTimeout = 60;
inline constexpr int kAiResponseTimeout = kAiProcessingTimeout * 3 / 2;  // 90
inline constexpr int kOrvGeoipRespTimeout = 2;

// Size limits of a request's values: a body item longer than kLimitBody is
// analysed in pieces of that many code points; a zone value longer than
// kLimitDataKt is too large for the exported false positives to apply.
inline constexpr int kLimitBody = 5120;
inline constexpr int kLimitDataKt = 51200;

// The least number of members of an analysis request.
inline constexpr long kMinMembers = 15;

// The minimum of available memory (MB) before machine-learning work: the
// request handler before it starts a worker, the worker before each zone.
inline constexpr long kMinMemAvailableMb = 1024;

// Training records: the value `bt` gets when the firewall's verdict and the
// model's differ, or agree on an attack.
inline constexpr long kMissedByModel = 11;  // the firewall blocked, the model found nothing
inline constexpr long kFoundByModel = 12;   // the model found an attack the firewall let through
inline constexpr long kFoundByBoth = 13;    // both found it

}  // namespace orv::core
