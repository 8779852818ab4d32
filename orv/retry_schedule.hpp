#pragma once
// When the main loop tries a failed download again: in the next cycle after
// the first failure, then twice as many cycles later each time, at most ten
// minutes' worth of 10-s cycles apart. A success starts again from one.
// Counted in cycles, so that shortened waits shorten it too.
#include <algorithm>

namespace orv::service {

class RetrySchedule {
public:
    static constexpr long long kMaxCycles = 600 / 10;

    // Whether an attempt may be made in cycle `cycle`.
    bool due(long long cycle) const { return cycle >= next_; }
    void failed(long long cycle) {
        next_ = cycle + delay_;
        delay_ = std::min(delay_ * 2, kMaxCycles);
    }
    void succeeded() {
        next_ = 0;
        delay_ = 1;
    }

private:
    long long next_ = 0;   // the first cycle that may make an attempt
    long long delay_ = 1;  // cycles from the next failure to the attempt after it
};

}  // namespace orv::service
