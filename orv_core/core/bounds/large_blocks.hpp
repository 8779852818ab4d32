#pragma once
// Large blocks of the process's allocator (glibc's malloc) are mapped for
// themselves and handed back whole when freed. The texts and parses of large
// requests come and go in many threads at once; with its usual rule the
// allocator raises its threshold for mapping to the largest block freed so
// far, and serves later ones from per-thread arenas, which keep freed memory
// from the other threads and the process at its peak: twice what the
// requests held, past the servers' memory budgets.
namespace orv::core {

// Blocks of kMappedFrom bytes and more are mapped, from now on, in this
// process and the ones it forks. Nothing where the allocator has no such
// setting.
void map_large_blocks();

inline constexpr int kMappedFrom = 1 << 20;

}  // namespace orv::core
