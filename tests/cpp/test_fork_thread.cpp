// Jobs handed to the fork thread run there, with the GIL, and what they throw
// comes back to the caller; a child forked by a job goes on on that thread.
#include <gtest/gtest.h>
#include <pybind11/pybind11.h>

#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/processes/fork_thread.hpp"

namespace py = pybind11;
using namespace orv::core;

TEST(ForkThread, JobsRunThereAndTheirErrorsComeBack) {
    py::gil_scoped_acquire gil;
    start_fork_thread();
    start_fork_thread();  // once a process
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id ran_on;
    bool held = false;
    on_fork_thread([&] {
        ran_on = std::this_thread::get_id();
        held = PyGILState_Check();
    });
    EXPECT_NE(ran_on, caller);
    EXPECT_TRUE(held);

    EXPECT_THROW(on_fork_thread([] { throw std::runtime_error("no room"); }), std::runtime_error);
    try {
        on_fork_thread([] { py::module_::import("orv_no_such_module"); });
        ADD_FAILURE() << "the interpreter's error was lost";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_ImportError));
    }
    // Jobs from several threads at once take turns.
    int done = 0;
    py::gil_scoped_release nogil;
    std::thread others[4];
    for (std::thread& t : others)
        t = std::thread([&] {
            py::gil_scoped_acquire again;
            on_fork_thread([&] { ++done; });
        });
    for (std::thread& t : others) t.join();
    EXPECT_EQ(done, 4);
}

TEST(ForkThread, AChildForkedByAJobGoesOnThereAlone) {
    py::gil_scoped_acquire gil;
    start_fork_thread();
    pid_t pid = -1;
    on_fork_thread([&] {
        const std::thread::id fork_thread = std::this_thread::get_id();
        pid = interp::os_fork().cast<pid_t>();
        if (pid == 0) {
            // The child has no fork thread of its own: its jobs run in the caller.
            std::thread::id ran_on;
            on_fork_thread([&] { ran_on = std::this_thread::get_id(); });
            ::_exit(ran_on == fork_thread && std::this_thread::get_id() == fork_thread ? 0 : 1);
        }
    });
    ASSERT_GT(pid, 0);
    int status = -1;
    {
        py::gil_scoped_release nogil;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
