#include "orv_core/core/bounds/byte_budget.hpp"

#include <algorithm>
#include <utility>

namespace orv::core {

ByteBudget::ByteBudget(size_t limit, size_t kept_for_new_shares, size_t kept_for_work, std::string holders,
                       size_t kept_for_steps)
    : limit_(limit),
      work_limit_(limit - std::min(limit, kept_for_new_shares)),
      growth_limit_(work_limit_ - std::min(work_limit_, kept_for_work)),
      read_limit_(growth_limit_ - std::min(growth_limit_, kept_for_steps)),
      holders_(std::move(holders)) {}

std::shared_ptr<ByteBudget> ByteBudget::make(size_t limit, size_t kept_for_new_shares, size_t kept_for_work,
                                             std::string holders, size_t kept_for_steps) {
    return std::shared_ptr<ByteBudget>(
        new ByteBudget(limit, kept_for_new_shares, kept_for_work, std::move(holders), kept_for_steps));
}

bool ByteBudget::add(size_t bytes, size_t ceiling) {
    size_t held = held_.load();
    do {
        if (bytes > ceiling || held > ceiling - bytes) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes));
    if (hand_back_drop_) {
        size_t highest = highest_.load();
        while (held + bytes > highest && !highest_.compare_exchange_weak(highest, held + bytes)) {
        }
    }
    return true;
}

bool ByteBudget::add_by(size_t bytes, size_t ceiling, Clock::time_point until) {
    if (add(bytes, ceiling)) return true;
    if (bytes > ceiling || until <= Clock::now()) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    bool added = false;
    while (!(added = add(bytes, ceiling)))
        if (returned_.wait_until(lock, until) == std::cv_status::timeout) {
            added = add(bytes, ceiling);
            break;
        }
    --waiting_;
    return added;
}

void ByteBudget::give_back(size_t bytes) {
    const size_t held = held_.fetch_sub(bytes) - bytes;
    {
        // Taken after the change, so that a waiter between its try and its
        // wait is not missed.
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiting_ > 0) returned_.notify_all();
    }
    if (!hand_back_drop_) return;
    // One thread takes the fall, and the count starts again from here.
    size_t highest = highest_.load();
    if (highest >= held + hand_back_drop_ && highest_.compare_exchange_strong(highest, held)) hand_back_();
}

void ByteBudget::hand_back_every(size_t drop, std::function<void()> hand_back) {
    hand_back_drop_ = drop;
    hand_back_ = std::move(hand_back);
}

std::shared_ptr<ByteShare> ByteBudget::take(size_t bytes) {
    if (!add(bytes, limit_)) return nullptr;
    return std::shared_ptr<ByteShare>(new ByteShare(shared_from_this(), bytes));
}

std::shared_ptr<ByteShare> ByteBudget::take_over(ByteShare& from) {
    return std::shared_ptr<ByteShare>(new ByteShare(shared_from_this(), from.size_.exchange(0)));
}

ByteShare::~ByteShare() {
    if (const size_t size = size_.load()) budget_->give_back(size);
}

bool ByteShare::grow(size_t total, size_t ceiling, std::chrono::steady_clock::time_point until) {
    // One thread enlarges a share at a time (the connection's own), so the
    // size read here is still the size when it is raised.
    const size_t now = size_.load();
    if (total <= now) return true;
    // Past the ceiling it could never fit: no wait.
    if (total > ceiling) until = {};
    if (!budget_->add_by(total - now, ceiling, until)) return false;
    size_ += total - now;
    return true;
}

bool ByteShare::cover(size_t total, std::chrono::steady_clock::time_point until) {
    return grow(total, budget_->read_limit_, until);
}

bool ByteShare::settle(size_t total, std::chrono::steady_clock::time_point until) {
    total = std::max(total, taken_);
    const size_t now = size_.load();
    if (total >= now) return grow(total, budget_->growth_limit_, until);
    // Work added meanwhile by another thread only raises the size: what is
    // given back here is this thread's own.
    size_ -= now - total;
    budget_->give_back(now - total);
    return true;
}

bool ByteShare::add_work(size_t bytes) {
    if (!budget_->add(bytes, budget_->work_limit_)) return false;
    size_ += bytes;
    return true;
}

}  // namespace orv::core
