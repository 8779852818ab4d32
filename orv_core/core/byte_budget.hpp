#pragma once
// Memory that many connections of one server hold together, within one
// limit. A connection takes a share when it is accepted and enlarges it as it
// reads and works; the share goes back whole when the last one holding it lets
// go. Plain C++; safe from any thread.
#include <atomic>
#include <cstddef>
#include <memory>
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
    static std::shared_ptr<ByteBudget> make(size_t limit, size_t kept_for_new_shares, size_t kept_for_work = 0,
                                            std::string holders = {});

    size_t limit() const { return limit_; }
    const std::string& holders() const { return holders_; }
    size_t held() const { return held_.load(); }

    // A new share of `bytes`, or null when the budget cannot hold them.
    std::shared_ptr<ByteShare> take(size_t bytes);

private:
    friend class ByteShare;
    ByteBudget(size_t limit, size_t kept_for_new_shares, size_t kept_for_work, std::string holders);
    // Adds `bytes` while the total stays within `ceiling`; false otherwise.
    bool add(size_t bytes, size_t ceiling);
    void give_back(size_t bytes) { held_.fetch_sub(bytes); }

    // The totals up to which work and growth may be added.
    const size_t limit_, work_limit_, growth_limit_;
    const std::string holders_;
    std::atomic<size_t> held_{0};
};

class ByteShare {
public:
    ~ByteShare();
    ByteShare(const ByteShare&) = delete;
    ByteShare& operator=(const ByteShare&) = delete;

    size_t size() const { return size_.load(); }
    const ByteBudget& budget() const { return *budget_; }
    // Enlarges the share to at least `total` bytes for a growing request;
    // false, and nothing changed, when the budget's part for growth cannot
    // hold them.
    bool cover(size_t total);
    // Adds `bytes` for new work (a thread of its own); false, and nothing
    // changed, when the budget's part for work cannot hold them.
    bool add_work(size_t bytes);

private:
    friend class ByteBudget;
    ByteShare(std::shared_ptr<ByteBudget> budget, size_t size) : budget_(std::move(budget)), size_(size) {}

    std::shared_ptr<ByteBudget> budget_;
    std::atomic<size_t> size_;
};

}  // namespace orv::core
