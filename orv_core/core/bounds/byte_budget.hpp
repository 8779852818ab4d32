#pragma once
// Memory that many connections of one server hold together, within one
// limit. A connection takes a share when it is accepted and enlarges it as it
// reads and works; the share goes back whole when the last one holding it lets
// go. Plain C++; safe from any thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace orv::core {

class ByteShare;

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
public:
    // `limit`: what all shares hold together at most. The top
    // `kept_for_new_shares` of it only new shares may take, and the
    // `kept_for_work` below that only new shares and new work
    // (ByteShare::add_work): requests growing toward their bound crowd out
    // neither new work nor a new connection, and new work never crowds out a
    // new connection (the operator's command among them). `holders`: what
    // holds the budget, as messages name it ("the analysis connections").
    // `kept_for_steps` of the part for growth only requests past their
    // reading may take (ByteShare::settle): requests being read wait for
    // those already read, which finish and give back.
    static std::shared_ptr<ByteBudget> make(size_t limit, size_t kept_for_new_shares, size_t kept_for_work = 0,
                                            std::string holders = {}, size_t kept_for_steps = 0);

    size_t limit() const { return limit_; }
    const std::string& holders() const { return holders_; }
    size_t held() const { return held_.load(); }

    // A new share of `bytes`, or null when the budget cannot hold them.
    std::shared_ptr<ByteShare> take(size_t bytes);
    // A new share of what `from` holds, which is left holding nothing: a
    // connection closed for a new one hands its share on. Its owner must not
    // enlarge `from` any more.
    std::shared_ptr<ByteShare> take_over(ByteShare& from);

    // From now on `hand_back` runs each time what the shares hold together
    // has fallen by `drop` bytes from its highest since it last ran, in the
    // thread whose share brings it there, no lock of the budget held: what a
    // burst of requests freed goes back to the system (see large_blocks.hpp),
    // while requests that come one at a time keep what the allocator keeps
    // for the next. Set before any share is taken.
    void hand_back_every(size_t drop, std::function<void()> hand_back);

private:
    friend class ByteShare;
    using Clock = std::chrono::steady_clock;
    ByteBudget(size_t limit, size_t kept_for_new_shares, size_t kept_for_work, std::string holders,
               size_t kept_for_steps);
    // Adds `bytes` while the total stays within `ceiling`; false otherwise.
    bool add(size_t bytes, size_t ceiling);
    // The same, waiting until `until` for others to give back what it needs.
    bool add_by(size_t bytes, size_t ceiling, Clock::time_point until);
    void give_back(size_t bytes);

    // The totals up to which work, growth and reading may be added.
    const size_t limit_, work_limit_, growth_limit_, read_limit_;
    const std::string holders_;
    std::atomic<size_t> held_{0};
    // Waiters for bytes given back.
    std::mutex mutex_;
    std::condition_variable returned_;
    size_t waiting_ = 0;
    // The highest total since hand_back_ last ran.
    size_t hand_back_drop_ = 0;
    std::function<void()> hand_back_;
    std::atomic<size_t> highest_{0};
};

class ByteShare {
public:
    ~ByteShare();
    ByteShare(const ByteShare&) = delete;
    ByteShare& operator=(const ByteShare&) = delete;

    size_t size() const { return size_.load(); }
    const ByteBudget& budget() const { return *budget_; }
    // Enlarges the share to at least `total` bytes for a request being read,
    // waiting until `until` for what other shares give back (unless the
    // budget's part for reading could never hold it); false, and nothing
    // changed, when that part cannot hold them.
    bool cover(size_t total, std::chrono::steady_clock::time_point until = {});
    // Sets the share to `total` bytes, never below the size it was taken
    // with, for a request that holds less than before (the rest goes back)
    // or more (as cover, waiting until `until` for what other shares give
    // back, unless the part for growth could never hold it). False, and
    // nothing changed, when it cannot grow. Only the thread that enlarges the
    // share calls it.
    bool settle(size_t total, std::chrono::steady_clock::time_point until = {});
    // Adds `bytes` for new work (a thread of its own); false, and nothing
    // changed, when the budget's part for work cannot hold them.
    bool add_work(size_t bytes);

private:
    friend class ByteBudget;
    bool grow(size_t total, size_t ceiling, std::chrono::steady_clock::time_point until);
    ByteShare(std::shared_ptr<ByteBudget> budget, size_t size)
        : budget_(std::move(budget)), taken_(size), size_(size) {}

    std::shared_ptr<ByteBudget> budget_;
    const size_t taken_;  // the size it was taken with
    std::atomic<size_t> size_;
};

}  // namespace orv::core
