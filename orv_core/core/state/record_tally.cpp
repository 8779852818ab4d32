#include "orv_core/core/state/record_tally.hpp"

#include <atomic>
#include <cstdint>
#include <new>

#include "orv_core/core/state/fork_shared.hpp"

namespace orv::core {

namespace {

// Shared with other processes: only lock-free atomics work alike in each.
static_assert(std::atomic<uint64_t>::is_always_lock_free);

struct Tally {
    std::atomic<uint64_t> put{0}, taken{0};
};

Tally* g_tally = nullptr;  // set once, before any thread or child reads it

}  // namespace

void make_record_tally() {
    if (g_tally) return;
    g_tally = new (map_fork_shared(sizeof(Tally))) Tally();
}

void record_put() {
    if (g_tally) g_tally->put.fetch_add(1, std::memory_order_relaxed);
}

void record_taken() {
    if (g_tally) g_tally->taken.fetch_add(1, std::memory_order_relaxed);
}

size_t records_waiting() {
    if (!g_tally) return 0;
    const uint64_t taken = g_tally->taken.load(std::memory_order_relaxed);
    const uint64_t put = g_tally->put.load(std::memory_order_relaxed);
    return put > taken ? static_cast<size_t>(put - taken) : 0;
}

}  // namespace orv::core
