#include "orv_core/core/state/event_tally.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>
#include <system_error>

namespace orv::core {

namespace {

// Lock-free atomics work alike in every process that maps the same page.
static_assert(std::atomic<uint64_t>::is_always_lock_free);

struct HeldCount {
    std::atomic<uint64_t> held{0};
    std::atomic<bool> sending{false};
};

HeldCount* g_held = nullptr;  // set once, before any thread or child reads it

}  // namespace

void make_event_tally() {
    if (g_held) return;
    void* page = ::mmap(nullptr, sizeof(HeldCount), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
    g_held = new (page) HeldCount();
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
    g_held->held.store(0, std::memory_order_relaxed);
    g_held->sending.store(false, std::memory_order_relaxed);
}

HeldEvents events_held() {
    if (!g_held) return {};
    return {static_cast<size_t>(g_held->held.load(std::memory_order_relaxed)),
            g_held->sending.load(std::memory_order_relaxed)};
}

}  // namespace orv::core
