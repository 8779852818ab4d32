/*
 * Picks the first entry of an ordered list of virtual-host patterns that matches a request's host.
 * Before each entry is compared, the host is adjusted by a www rule specific to that entry.
 */
#include "orv_core/ml_service/model_choice.hpp"

#include <algorithm>

namespace orv::ml_service {

namespace {

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string without_www(const std::string& host) {
    std::string out;
    size_t i = 0;
    for (size_t p; (p = host.find("www.", i)) != std::string::npos; i = p + 4) out.append(host, i, p - i);
    out.append(host, i, std::string::npos);
    return out;
}

bool matches(const std::string& v, const std::string& vhost) {
    if (v == vhost) return true;
    // For example, ".ex.com" matches the host "ex.com", and any host containing ".ex.com" such as
    // "a.ex.com".
    if (starts_with(v, ".")) return v.compare(1, std::string::npos, vhost) == 0 || vhost.find(v) != std::string::npos;
    if (starts_with(v, "*."))
        return v.compare(2, std::string::npos, vhost) != 0 && vhost.find(v.substr(1)) != std::string::npos;
    return v == "*";
}

}  // namespace

ModelChoice choose_entry(const std::vector<std::string>& mlvh_list, const std::string& orig_vhost) {
    ModelChoice choice{std::nullopt, orig_vhost};
    const std::string stripped = without_www(orig_vhost);
    for (size_t i = 0; i < mlvh_list.size(); ++i) {
        const std::string& v = mlvh_list[i];
        bool keep_www = starts_with(v, "www.") ||
                        std::find(mlvh_list.begin(), mlvh_list.end(), "www." + v) != mlvh_list.end();
        // This is reassigned on every pass, so when nothing matches it holds the form chosen for
        // the last entry. An empty list keeps orig_vhost unchanged.
        choice.vhost = keep_www ? orig_vhost : stripped;
        if (matches(v, choice.vhost)) {
            choice.entry = i;
            break;
        }
    }
    return choice;
}

}  // namespace orv::ml_service
