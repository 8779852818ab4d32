#pragma once
// When the main loop downloads an item (or the exported FP data) again. Its
// hash is asked in every cycle, and a hash other than the one installed
// downloads at once; only a hash whose download failed waits: its next
// attempt comes in the next cycle after the first failure, then twice as
// many cycles later each time, at most ten minutes' worth of 10-s cycles
// apart. Counted in cycles, so that shortened waits shorten it too.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace orv::service {

// The hashes the main loop keeps of one item, in memory only: the one
// installed, and the one whose download failed, with its schedule.
class ItemHashes {
public:
    // The hash installed last ("" before the first installation).
    const std::string& kept() const { return kept_; }
    // The hash whose download waits for its next attempt in `cycle`.
    std::optional<std::string> held(long long cycle) const {
        if (failed_ && cycle < next_attempt_) return failed_;
        return std::nullopt;
    }
    // The item holds `hash` now (installed, found unchanged, or nothing to
    // install): an earlier failure is forgotten.
    void installed(std::string hash) {
        kept_ = std::move(hash);
        failed_.reset();
    }
    // The download of `hash` failed in `cycle`. Another hash than the one
    // that failed before starts a schedule of its own.
    void failed(const std::string& hash, long long cycle) {
        if (failed_ != hash) {
            failed_ = hash;
            delay_ = 1;
        }
        next_attempt_ = cycle + delay_;
        delay_ = std::min(delay_ * 2, kMaxCycles);
    }

private:
    static constexpr long long kMaxCycles = 600 / 10;

    std::string kept_;
    std::optional<std::string> failed_;
    long long next_attempt_ = 0;  // the first cycle that may download failed_ again
    long long delay_ = 1;         // cycles from the next failure of failed_ to the attempt after it
};

}  // namespace orv::service
