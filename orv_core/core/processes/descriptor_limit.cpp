/*
 * Reads the process's RLIMIT_NOFILE and raises its soft limit toward kServiceDescriptors; an
 * infinite limit, or a getrlimit that fails, reads as 2^30 descriptors.
 */
#include "orv_core/core/processes/descriptor_limit.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace orv::core {

namespace {
// A limit as a count: "unlimited" as a count no process reaches.
size_t count_of(rlim_t limit) { return limit == RLIM_INFINITY ? size_t{1} << 30 : static_cast<size_t>(limit); }
}  // namespace

size_t descriptor_limit() {
    rlimit limit{};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? count_of(limit.rlim_cur) : size_t{1} << 30;
}

DescriptorLimits raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {descriptor_limit(), descriptor_limit(), descriptor_limit()};
    DescriptorLimits limits{count_of(limit.rlim_cur), count_of(limit.rlim_cur), count_of(limit.rlim_max)};
    // Only a finite soft limit below the target is raised: soft 1024 with hard 4096 becomes 4096,
    // with hard infinity 16384; `now` stays `was` when setrlimit refuses.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < kServiceDescriptors) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kServiceDescriptors
                                                          : std::min<rlim_t>(limit.rlim_max, kServiceDescriptors);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limits.now = count_of(raised.rlim_cur);
    }
    return limits;
}

}  // namespace orv::core
