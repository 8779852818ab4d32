// The inter-process queue of log records: whole records in order, a put that
// never waits for the listener, and writers killed at any moment.
#include <gtest/gtest.h>
#include <pybind11/pybind11.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orv_core/core/state/log_queue.hpp"

using namespace orv::core;
namespace py = pybind11;

namespace {

// A record of `size` characters that says who put it and where in its run.
py::str record(const std::string& who, int n, size_t size) {
    std::string text = who + ":" + std::to_string(n) + ":";
    text.resize(std::max(size, text.size()), 'r');
    return py::str(text);
}

// The size of a killed writer's record `i`: in a file, at the largest a
// message holds itself, small.
size_t written_size(int i) { return i % 3 == 0 ? 200 << 10 : i % 3 == 1 ? 65536 : 100; }

std::string next(LogQueue& q) { return q.get(true, 30.0).cast<std::string>(); }

// Forks a child that runs `body` (with the GIL, as the parent held it) and
// ends; its pid.
template <class Body>
pid_t fork_child(Body body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        PyOS_AfterFork_Child();
        body();
        ::_exit(0);
    }
    return pid;
}

}  // namespace

TEST(LogQueue, RecordsOfEverySizeArriveWholeAndInOrder) {
    LogQueue q;
    // Around the largest record a message holds itself, and one of 4 MiB,
    // which travels in a file.
    const std::vector<size_t> sizes = {1, 65000, 65536, 70000, 4 << 20, 10};
    for (size_t i = 0; i < sizes.size(); ++i) q.put(record("p", static_cast<int>(i), sizes[i]));
    for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(next(q), std::string(record("p", static_cast<int>(i), sizes[i])));
    EXPECT_THROW(q.get(false, std::nullopt), py::error_already_set);  // queue.Empty
}

TEST(LogQueue, APutNeverWaitsForTheListener) {
    LogQueue q;
    // 64 MiB while nothing reads: far past what the socket holds. The rest
    // waits in this process and goes as the listener takes it.
    constexpr int kRecords = 1024;
    for (int i = 0; i < kRecords; ++i) q.put(record("p", i, 64 << 10));
    for (int i = 0; i < kRecords; ++i) ASSERT_EQ(next(q), std::string(record("p", i, 64 << 10)));
}

TEST(LogQueue, AChildForkedWhileRecordsWaitSendsOnlyItsOwn) {
    LogQueue q;
    constexpr int kWaiting = 256;  // 16 MiB: some wait in this process
    for (int i = 0; i < kWaiting; ++i) q.put(record("parent", i, 64 << 10));
    pid_t child = fork_child([&] {
        q.put(record("child", 0, 10));
        send_waiting_log_records();
    });
    std::vector<std::string> got;
    for (int i = 0; i < kWaiting + 1; ++i) got.push_back(next(q));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    std::vector<std::string> parents;
    for (const std::string& r : got)
        if (r.rfind("parent:", 0) == 0) parents.push_back(r);
    ASSERT_EQ(parents.size(), static_cast<size_t>(kWaiting));  // each once
    for (int i = 0; i < kWaiting; ++i) EXPECT_EQ(parents[i], std::string(record("parent", i, 64 << 10)));
    EXPECT_EQ(std::count(got.begin(), got.end(), std::string(record("child", 0, 10))), 1);
    EXPECT_THROW(q.get(false, std::nullopt), py::error_already_set);
}

TEST(LogQueue, WritersKilledAtAnyMomentCostOnlyTheirOwnRecords) {
    LogQueue q;
    // Writers that put records of every size without end, killed once each
    // has had some of its records read: at a moment of its writing the test
    // does not choose, the same for every writer.
    for (int round = 0; round < 8; ++round) {
        const std::string who = "w" + std::to_string(round);
        pid_t writer = fork_child([&] {
            for (int i = 0;; ++i) q.put(record(who, i, written_size(i)));
        });
        for (int i = 0; i < 20 + round * 7; ++i) {
            std::string r = next(q);
            ASSERT_EQ(r, std::string(record(who, i, written_size(i))));
        }
        ::kill(writer, SIGKILL);
        ASSERT_EQ(::waitpid(writer, nullptr, 0), writer);
        // What it had sent comes whole and in order, then this process's.
        q.put(record("after", round, 10));
        for (int i = 20 + round * 7;; ++i) {
            std::string r = next(q);
            if (r == std::string(record("after", round, 10))) break;
            ASSERT_EQ(r, std::string(record(who, i, written_size(i))));
        }
    }
}
