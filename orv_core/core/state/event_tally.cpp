/*
 * Keeps the collector's held-event count and sending flag in one HeldCount placed in memory shared
 * across forks, so the main process can read what a killed collector held. make_event_tally must
 * run before forking; until then every call does nothing and events_held gives zero and false.
 */
#include "orv_core/core/state/event_tally.hpp"

#include <atomic>
#include <cstdint>
#include <new>

#include "orv_core/core/state/fork_shared.hpp"

namespace orv::core {

namespace {

// Shared with other processes: only lock-free atomics work alike in each.
static_assert(std::atomic<uint64_t>::is_always_lock_free);

struct HeldCount {
    std::atomic<uint64_t> held{0};
    std::atomic<bool> sending{false};
};

HeldCount* g_held = nullptr;  // set once, before any thread or child reads it

}  // namespace

void make_event_tally() {
    if (g_held) return;
    g_held = new (map_fork_shared(sizeof(HeldCount))) HeldCount();
}

void event_taken() {
    if (g_held) g_held->held.fetch_add(1, std::memory_order_relaxed);
}

void event_not_taken() {
    if (g_held) g_held->held.fetch_sub(1, std::memory_order_relaxed);
}

void events_sending() {
    if (g_held) g_held->sending.store(true, std::memory_order_relaxed);
}

void events_settled() {
    if (!g_held) return;
    // Zeroing both lets the next cycle, or the next collector, count from nothing.
    g_held->held.store(0, std::memory_order_relaxed);
    g_held->sending.store(false, std::memory_order_relaxed);
}

HeldEvents events_held() {
    if (!g_held) return {};
    return {static_cast<size_t>(g_held->held.load(std::memory_order_relaxed)),
            g_held->sending.load(std::memory_order_relaxed)};
}

}  // namespace orv::core
