// A stop's end of the processes it knows: SIGTERM first, SIGKILL past the
// grace, every one waited for; processes whose pidfd is no longer held are
// left alone.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "orv_core/core/processes/lifetime.hpp"

using namespace orv::core;

namespace {

int g_told_fd = -1;  // where a stubborn child says that SIGTERM came (-1: nowhere)

void tell_term(int) {
    if (g_told_fd >= 0) [[maybe_unused]] ssize_t n = ::write(g_told_fd, "T", 1);
}

// A child that waits to be ended, SIGTERM ignored when `stubborn` (and, when
// `told` is a pipe's end, said there as it comes). Returns once the child
// has its handler.
pid_t spawn(bool stubborn, int told = -1) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        if (stubborn) {
            g_told_fd = told;
            struct sigaction action {};
            action.sa_handler = told >= 0 ? &tell_term : SIG_IGN;
            ::sigaction(SIGTERM, &action, nullptr);
        }
        [[maybe_unused]] ssize_t n = ::write(ready[1], "R", 1);
        ::close(ready[1]);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char b;
    [[maybe_unused]] ssize_t n = ::read(ready[0], &b, 1);
    ::close(ready[0]);
    return pid;
}

// The milliseconds of CLOCK_MONOTONIC, as the stop counts them.
long monotonic_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// The signal that ended `pid` (reaped here), or nothing while it runs;
// `wait`: waits for its end.
std::optional<int> ended_by(pid_t pid, bool wait = false) {
    int status = 0;
    if (::waitpid(pid, &status, wait ? 0 : WNOHANG) != pid) return std::nullopt;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

}  // namespace

TEST(EndChildren, TermThenKillEachOneHeldAndWaitsForThem) {
    forget_children();  // the test process's own (the shared state's manager) stay
    pid_t plain = spawn(false), stubborn = spawn(true), released = spawn(false);
    ChildPidfd a = ChildPidfd::of(plain), b = ChildPidfd::of(stubborn), c = ChildPidfd::of(released);
    ChildPidfd moved = std::move(c);
    moved.reset();  // no longer this stop's to end
    const long began = monotonic_ms();
    end_children(0.3);
    const long took = monotonic_ms() - began;
    // Both ended once it returns, unless a busy machine held them up past
    // both graces (0.3 s each): then it gave up on them, and they end later.
    std::optional<int> plain_end = ended_by(plain), stubborn_end = ended_by(stubborn);
    if (took < 600) {
        EXPECT_TRUE(plain_end) << took;
        EXPECT_TRUE(stubborn_end) << took;
    }
    EXPECT_EQ(plain_end ? plain_end : ended_by(plain, true), SIGTERM);
    EXPECT_EQ(stubborn_end ? stubborn_end : ended_by(stubborn, true), SIGKILL);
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

namespace {

int g_note_pipe = -1;  // where the note of a test's stop leaves the time it was given

void note_time_left(long ms_left) { [[maybe_unused]] ssize_t n = ::write(g_note_pipe, &ms_left, sizeof ms_left); }

// What the notes left in `fd`, read until every writer has closed it.
std::vector<long> notes_in(int fd) {
    std::vector<long> notes;
    long ms_left;
    while (::read(fd, &ms_left, sizeof ms_left) == sizeof ms_left) notes.push_back(ms_left);
    return notes;
}

}  // namespace

// A stop's note is the process's that set it: a child that sets a stop of
// its own (as a template does) and is stopped says nothing, and neither
// does a child that inherited the handler. The process's own stop says it
// once, with the graces' time left, even when SIGINT comes while SIGTERM's
// stop waits for a child that ignores SIGTERM.
TEST(StopNote, OnlyTheProcessThatSetItSaysItAndOnce) {
    int notes[2], ready[2], told[2];
    ASSERT_EQ(::pipe(notes), 0);
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(told), 0);
    pid_t service = ::fork();
    if (service == 0) {
        ::close(notes[0]);
        ::close(ready[0]);
        ::close(told[0]);
        g_note_pipe = notes[1];
        forget_children();
        end_children_on(SIGTERM, 0.2);
        end_children_on(SIGINT, 0.2);
        set_stop_note(&note_time_left);
        int set[2];
        if (::pipe(set) != 0) ::_exit(1);
        pid_t template_like = ::fork();
        if (template_like == 0) {
            forget_children();
            end_children_on(SIGTERM, 0.2);
            [[maybe_unused]] ssize_t n = ::write(set[1], "S", 1);
            for (;;) ::pause();
        }
        ::close(set[1]);
        char b;
        if (::read(set[0], &b, 1) != 1) ::_exit(1);  // its own stop is set
        pid_t stubborn = spawn(true, told[1]);
        ChildPidfd held = ChildPidfd::of(stubborn);
        ::kill(template_like, SIGTERM);
        ::waitpid(template_like, nullptr, 0);
        [[maybe_unused]] ssize_t n = ::write(ready[1], &b, 1);
        for (;;) ::pause();
    }
    ::close(notes[1]);
    ::close(ready[1]);
    ::close(told[1]);
    char b;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    const long began = monotonic_ms();
    ::kill(service, SIGTERM);
    // Its stop has sent the stubborn child SIGTERM, and waits for it. (On a
    // machine that holds the child up past the first grace, it is killed
    // before it can say so, and SIGINT comes at the stop's end.)
    [[maybe_unused]] ssize_t n = ::read(told[0], &b, 1);
    ::kill(service, SIGINT);
    int status = 0;
    ::waitpid(service, &status, 0);
    const long ended = monotonic_ms();
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    std::vector<long> said = notes_in(notes[0]);
    ASSERT_EQ(said.size(), 1u);
    // The graces are 2 x 0.2 s, and the stubborn child took the first; the
    // time left is what the stop had not spent of them (negative on a
    // machine that held the stop up past them).
    EXPECT_LE(said[0], 200);
    EXPECT_GE(said[0], 400 - (ended - began));
    ::close(notes[0]);
    ::close(ready[0]);
    ::close(told[0]);
}
