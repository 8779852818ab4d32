// A fork waits for the TLS sections open in other threads, and the child it
// makes opens sections of its own.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "orv_core/core/tls/fork_gate.hpp"

using namespace orv::core;

TEST(ForkGate, AForkWaitsForTheSectionsOpenElsewhere) {
    install_fork_gate();
    std::atomic<bool> open{false}, closing{false};
    std::thread holder([&] {
        TlsSection section;
        open = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        closing = true;
    });
    while (!open) std::this_thread::yield();

    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child's gate is its own: nothing open, nothing forking.
        { TlsSection section; }
        { TlsSection again; }
        ::_exit(0);
    }
    EXPECT_TRUE(closing.load());  // the fork came after the section was done
    holder.join();
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Sections nest in a thread, and a fork from inside one does not wait
    // for itself.
    TlsSection outer;
    {
        TlsSection inner;
    }
    const pid_t nested = ::fork();
    if (nested == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(nested, &status, 0), nested);
}
