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
    int notes[2], ready[2];
    ASSERT_EQ(::pipe(notes), 0);
    ASSERT_EQ(::pipe(ready), 0);
    pid_t service = ::fork();
    if (service == 0) {
        ::close(notes[0]);
        ::close(ready[0]);
        g_note_pipe = notes[1];
        forget_children();
        end_children_on(SIGTERM, 0.2);
        end_children_on(SIGINT, 0.2);
        set_stop_note(&note_time_left);
        pid_t template_like = ::fork();
        if (template_like == 0) {
            forget_children();
            end_children_on(SIGTERM, 0.2);
            for (;;) ::pause();
        }
        pid_t stubborn = spawn(true);
        ChildPidfd held = ChildPidfd::of(stubborn);
        ::usleep(100000);  // the children have their handlers by now
        ::kill(template_like, SIGTERM);
        ::waitpid(template_like, nullptr, 0);
        char b = 1;
        [[maybe_unused]] ssize_t n = ::write(ready[1], &b, 1);
        for (;;) ::pause();
    }
    ::close(notes[1]);
    ::close(ready[1]);
    char b;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    ::kill(service, SIGTERM);
    ::usleep(50000);  // within the SIGTERM grace its stop waits for the stubborn child
    ::kill(service, SIGINT);
    int status = 0;
    ::waitpid(service, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    std::vector<long> said = notes_in(notes[0]);
    ASSERT_EQ(said.size(), 1u);
    // The graces are 2 x 0.2 s, and the stubborn child took the first.
    EXPECT_GT(said[0], 0);
    EXPECT_LE(said[0], 200);
    ::close(notes[0]);
    ::close(ready[0]);
}
