// A stop's end of the processes it knows: SIGTERM first, SIGKILL past the
// grace, every one waited for; processes whose pidfd is no longer held are
// left alone.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <optional>

#include "orv_core/core/processes/lifetime.hpp"

using namespace orv::core;

namespace {

// A child that waits to be ended, SIGTERM ignored when `stubborn`.
pid_t spawn(bool stubborn) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (stubborn) ::signal(SIGTERM, SIG_IGN);
        for (;;) ::pause();
    }
    return pid;
}

// The signal that ended `pid` (reaped here), or nothing while it runs.
std::optional<int> ended_by(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

}  // namespace

TEST(EndChildren, TermThenKillEachOneHeldAndWaitsForThem) {
    forget_children();  // the test process's own (the shared state's manager) stay
    pid_t plain = spawn(false), stubborn = spawn(true), released = spawn(false);
    ::usleep(100000);  // the stubborn one ignores SIGTERM by now
    ChildPidfd a = ChildPidfd::of(plain), b = ChildPidfd::of(stubborn), c = ChildPidfd::of(released);
    ChildPidfd moved = std::move(c);
    moved.reset();  // no longer this stop's to end
    end_children(0.3);
    EXPECT_EQ(ended_by(plain), SIGTERM);
    EXPECT_EQ(ended_by(stubborn), SIGKILL);
    EXPECT_EQ(ended_by(released), std::nullopt);
    ::kill(released, SIGKILL);
    ::waitpid(released, nullptr, 0);
}

// Once a stop has begun (here in a child of the test, which may stop), no
// child starts, and one whose pidfd comes to be held is killed at once.
TEST(EndChildren, NothingStartsOnceAStopHasBegun) {
    pid_t stopping = ::fork();
    if (stopping == 0) {
        forget_children();
        end_children(0);
        bool refused = false;
        try {
            ChildStart start;
        } catch (const Stopping&) {
            refused = true;
        }
        pid_t late = spawn(false);
        ChildPidfd held = ChildPidfd::of(late);
        int status = 0;
        ::waitpid(late, &status, 0);
        ::_exit(refused && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 1);
    }
    int status = 0;
    ::waitpid(stopping, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A child forked while its parent starts it (a template) inherits the
// parent's count of starts under way; they are not its own, and its stop
// does not wait for them.
TEST(EndChildren, AChildDoesNotWaitForItsParentsStarts) {
    forget_children();  // the stop of the test above is not this test's
    ChildStart start;
    pid_t child = ::fork();
    if (child == 0) {
        forget_children();
        timespec before{}, after{};
        ::clock_gettime(CLOCK_MONOTONIC, &before);
        end_children(30);
        ::clock_gettime(CLOCK_MONOTONIC, &after);
        ::_exit(after.tv_sec - before.tv_sec < 10 ? 0 : 1);  // far from the grace
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
