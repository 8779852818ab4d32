#include "orv_core/core/state/record_tally.hpp"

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

struct Tally {
    std::atomic<uint64_t> put{0}, taken{0};
};

Tally* g_tally = nullptr;  // set once, before any thread or child reads it

}  // namespace

void make_record_tally() {
    if (g_tally) return;
    void* page = ::mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
    g_tally = new (page) Tally();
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
