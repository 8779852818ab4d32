#pragma once
// What the analysis server and the firewall say to each other, named once:
// the analysis modes, the reply codes and the reply's form, the least a
// request must hold, and the kinds of training record the worker makes of a
// request. Header only, no dependencies: the analysis server and the analysis
// worker both speak it.
#include <initializer_list>
#include <string>
#include <string_view>

namespace orv::core {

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
