/*
 * Keeps three ceilings within one limit and hands out shares against them. take checks the full
 * limit, add_work the work limit and cover the growth limit, all through one compare-and-swap add,
 * and each share gives its whole size back when destroyed.
 */
#include "orv_core/core/byte_budget.hpp"

#include <algorithm>
#include <utility>

namespace orv::core {

// Each ceiling is cut from the one above and clamped at zero. For example, limit 100,
// kept_for_new_shares 20 and kept_for_work 30 give work_limit_ 80 and growth_limit_ 50, while
// kept_for_new_shares 150 gives 0 and 0.
ByteBudget::ByteBudget(size_t limit, size_t kept_for_new_shares, size_t kept_for_work, std::string holders)
    : limit_(limit),
      work_limit_(limit - std::min(limit, kept_for_new_shares)),
      growth_limit_(work_limit_ - std::min(work_limit_, kept_for_work)),
      holders_(std::move(holders)) {}

std::shared_ptr<ByteBudget> ByteBudget::make(size_t limit, size_t kept_for_new_shares, size_t kept_for_work,
                                             std::string holders) {
    return std::shared_ptr<ByteBudget>(
        new ByteBudget(limit, kept_for_new_shares, kept_for_work, std::move(holders)));
}

bool ByteBudget::add(size_t bytes, size_t ceiling) {
    size_t held = held_.load();
    do {
        // Testing bytes > ceiling first keeps ceiling - bytes from wrapping. A failed exchange
        // reloads held, so the test reruns on the current total.
        if (bytes > ceiling || held > ceiling - bytes) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes));
    return true;
}

std::shared_ptr<ByteShare> ByteBudget::take(size_t bytes) {
    if (!add(bytes, limit_)) return nullptr;
    return std::shared_ptr<ByteShare>(new ByteShare(shared_from_this(), bytes));
}

ByteShare::~ByteShare() { budget_->give_back(size_.load()); }

bool ByteShare::cover(size_t total) {
    // One thread enlarges a share at a time (the connection's own), so the
    // size read here is still the size when it is raised.
    size_t now = size_.load();
    if (total <= now) return true;
    if (!budget_->add(total - now, budget_->growth_limit_)) return false;
    size_ += total - now;
    return true;
}

bool ByteShare::add_work(size_t bytes) {
    if (!budget_->add(bytes, budget_->work_limit_)) return false;
    size_ += bytes;
    return true;
}

}  // namespace orv::core
