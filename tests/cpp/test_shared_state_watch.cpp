// The watch of the shared state's manager process.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "orv/shared_state_watch.hpp"

namespace py = pybind11;

// The manager's sentinel closes as it exits, a moment before the process
// can be reaped: its exit code is read once it is there, not as None.
TEST(SharedStateWatch, TheExitCodeOfAnEndedManagerIsWaitedFor) {
    py::dict scope;
    py::exec(R"(
class Ending:
    reads = 0
    @property
    def exitcode(self):
        Ending.reads += 1
        return None if Ending.reads < 4 else -9
)",
             scope);
    py::object process = scope["Ending"]();
    EXPECT_EQ(orv::service::ended_exit_code(process), "-9");
}
