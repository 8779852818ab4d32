#pragma once
// The process's limit of open descriptors (its soft RLIMIT_NOFILE), and what
// the service asks of it.
#include <cstddef>

namespace orv::core {

// The descriptors the service asks of the system (its unit's LimitNOFILE):
// enough for every connection its shipped budgets admit beside its own work.
inline constexpr size_t kServiceDescriptors = 16384;

// The soft limit of the process's descriptors.
size_t descriptor_limit();

// Raises the soft limit of the process's descriptors toward
// kServiceDescriptors as far as its hard limit allows, as a service started
// outside its unit (from a shell, a container, an older unit file) may find
// it at the usual 1,024; never lowers it. What it was, what it is, and the
// hard limit.
struct DescriptorLimits {
    size_t was, now, hard;
};
DescriptorLimits raise_descriptor_limit();

}  // namespace orv::core
