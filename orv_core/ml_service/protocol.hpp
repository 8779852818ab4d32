#pragma once
// What the analysis server and the firewall say to each other, named once:
// the reply codes and the reply's form, the least a request must hold, and
// the kinds of training record the worker makes of a request. Header only,
// no dependencies: the analysis worker builds replies with it too.
#include <initializer_list>
#include <string>
#include <string_view>

namespace orv::ml_service {

// The one-digit code of an analysis reply.
enum class Reply : char {
    kClean = '0',          // nothing found
    kAttack = '1',         // attack found; the hit zones' labels follow
    kNoModel = '2',        // no model applied
    kFailed = '3',         // the analysis failed
    kNotPossible = '4',    // analysis not possible (memory, time limit, worker failure)
    kBlockedByApi = '5',   // blocked by OpenAPI inspection; the inspection result follows
    kAttackBlocked = '6',  // attack found and blocked: labels, then the inspection result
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

}  // namespace orv::ml_service
