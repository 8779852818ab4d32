// When the main loop downloads an item again: every hash is asked, a new one
// downloads at once, the one that failed waits for its next attempt.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "orv/retry_schedule.hpp"

using orv::service::ItemHashes;

namespace {

struct Case {
    const char* what;
    std::function<std::string(long long)> hash_at;  // the back end's hash in a cycle
    std::set<std::string> failing;                  // hashes whose download fails
    long long cycles;
    std::vector<long long> downloads;  // the cycles that download
};

// The cycles with a download, the loop keeping `h` as it does.
std::vector<long long> downloads(const Case& c) {
    ItemHashes h;
    std::vector<long long> out;
    for (long long cycle = 1; cycle <= c.cycles; ++cycle) {
        std::string hash = c.hash_at(cycle);
        if (hash == h.kept() || h.held(cycle) == hash) {
            if (hash == h.kept()) h.installed(hash);
            continue;
        }
        out.push_back(cycle);
        if (c.failing.count(hash))
            h.failed(hash, cycle);
        else
            h.installed(hash);
    }
    return out;
}

std::function<std::string(long long)> from(std::vector<std::pair<long long, std::string>> changes) {
    return [changes](long long cycle) {
        std::string hash;
        for (auto& [at, h] : changes)
            if (cycle >= at) hash = h;
        return hash;
    };
}

}  // namespace

TEST(ItemHashes, Table) {
    const std::vector<Case> cases = {
        {"a hash that keeps failing", from({{1, "a"}}), {"a"}, 40, {1, 2, 4, 8, 16, 32}},
        {"at most sixty cycles apart", from({{1, "a"}}), {"a"}, 300, {1, 2, 4, 8, 16, 32, 64, 124, 184, 244}},
        {"a new hash downloads at once", from({{1, "a"}, {5, "b"}}), {"a"}, 20, {1, 2, 4, 5}},
        {"a new hash that fails starts its own schedule", from({{1, "a"}, {5, "b"}}), {"a", "b"}, 19,
         {1, 2, 4, 5, 6, 8, 12}},
        {"back to the kept hash forgets the failure", from({{1, "k"}, {2, "a"}, {6, "k"}, {7, "a"}}), {"a"}, 9,
         {1, 2, 3, 5, 7, 8}},
        {"the same hash, nothing more", from({{1, "k"}}), {}, 10, {1}},
    };
    for (const auto& c : cases) EXPECT_EQ(downloads(c), c.downloads) << c.what;
}
