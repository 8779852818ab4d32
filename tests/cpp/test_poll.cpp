// The wait for descriptors until a deadline: readiness, the deadline, signals
// that cut the wait short, and the failures it reports.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "orv_core/core/processes/poll.hpp"
#include "orv_core/core/processes/unique_fd.hpp"

using namespace orv::core;
using namespace std::chrono_literals;

namespace {

std::atomic<int> interruptions{0};
void count_interruption(int) { ++interruptions; }

struct PollUntil : testing::Test {
    std::array<UniqueFd, 2> pipe = make_pipe(O_CLOEXEC);
    pollfd readable{};
    void SetUp() override {
        ASSERT_TRUE(pipe[0]);
        readable = {pipe[0].get(), POLLIN, 0};
    }
    void write_byte() { ASSERT_EQ(::write(pipe[1].get(), "x", 1), 1); }
};

// SIGUSR1 sent to this thread every few milliseconds while it lives, with a
// handler installed without SA_RESTART: each one ends a poll() with EINTR.
class Interrupter {
public:
    Interrupter() : target_(pthread_self()) {
        struct sigaction sa {};
        sa.sa_handler = count_interruption;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, &old_);
        interruptions = 0;
        thread_ = std::thread([this] {
            // Bounded, so that a wait that starts over at each signal ends the test, failed.
            for (auto end = SteadyClock::now() + 5s; !stop_ && SteadyClock::now() < end;) {
                pthread_kill(target_, SIGUSR1);
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    ~Interrupter() {
        stop_ = true;
        thread_.join();
        sigaction(SIGUSR1, &old_, nullptr);
    }

private:
    pthread_t target_;
    struct sigaction old_ {};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

TEST_F(PollUntil, ReadinessAndTheDeadline) {
    auto start = SteadyClock::now();
    EXPECT_EQ(poll_until(readable, start + 50ms), PollResult::TimedOut);
    EXPECT_GE(SteadyClock::now() - start, 50ms);
    // A deadline already passed still looks once.
    EXPECT_EQ(poll_until(readable, start), PollResult::TimedOut);
    write_byte();
    EXPECT_EQ(poll_until(readable, start), PollResult::Ready);
    EXPECT_EQ(poll_until(readable, std::nullopt), PollResult::Ready);
    EXPECT_EQ(readable.revents, POLLIN);
    EXPECT_EQ(poll_until(readable, deadline_after(1e300)), PollResult::Ready);  // far: kept within the clock
}

TEST_F(PollUntil, AClosedPeerIsReadinessForTheReadToMeet) {
    pipe[1].reset();
    EXPECT_EQ(poll_until(readable, deadline_after(5)), PollResult::Ready);
    EXPECT_TRUE(readable.revents & POLLHUP);
}

TEST_F(PollUntil, SignalsMidWaitNeitherEndItNorStartItOver) {
    {
        Interrupter signals;
        auto start = SteadyClock::now();
        EXPECT_EQ(poll_until(readable, start + 200ms), PollResult::TimedOut);
        auto waited = SteadyClock::now() - start;
        EXPECT_GE(waited, 200ms);
        EXPECT_LT(waited, 4s);  // the time left, not the whole time again at each signal
    }
    EXPECT_GT(interruptions.load(), 10);

    Interrupter signals;
    std::thread writer([this] {
        std::this_thread::sleep_for(100ms);
        write_byte();
    });
    EXPECT_EQ(poll_until(readable, deadline_after(10)), PollResult::Ready);
    writer.join();
}

TEST_F(PollUntil, FailuresAreReportedNotWaitedOut) {
    // A descriptor that is not open (POLLNVAL) is no readiness.
    pollfd closed{pipe[0].release(), POLLIN, 0};
    ::close(closed.fd);
    try {
        poll_until(closed, deadline_after(5));
        FAIL() << "no error";
    } catch (const PollError& e) {
        EXPECT_EQ(e.error, EBADF);
        EXPECT_STREQ(e.what(), "[Errno 9] Bad file descriptor");
    }
    // poll() itself failing: more descriptors than the process may open.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur > (1u << 22)) GTEST_SKIP() << "descriptor limit too high to pass";
    std::vector<pollfd> too_many(limit.rlim_cur + 1, pollfd{-1, POLLIN, 0});
    try {
        poll_until(too_many.data(), too_many.size(), std::nullopt);
        FAIL() << "no error";
    } catch (const PollError& e) {
        EXPECT_EQ(e.error, EINVAL);
    }
}
