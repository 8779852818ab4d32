#pragma once
// Which entry of the ordered list of ML virtual hosts applies to a request's
// host.
#include <optional>
#include <string>
#include <vector>

namespace orv::ml_service {

struct ModelChoice {
    // The entry at which the scan stopped, when one matched.
    std::optional<size_t> entry;
    // The host as the www rule gave it for that entry (for the last entry
    // when none matched); later messages and the worker use it.
    std::string vhost;
};

// Scans `mlvh_list` in order. For each entry the host loses every "www."
// unless the entry begins with "www." or the list also holds "www." followed
// by the entry; then the entry matches when it equals the host, or begins
// with "." and equals the host without its dot or occurs in it, or begins
// with "*." and (not being the bare host) occurs from its dot on in the host,
// or is "*". The first match decides.
ModelChoice choose_entry(const std::vector<std::string>& mlvh_list, const std::string& orig_vhost);

}  // namespace orv::ml_service
