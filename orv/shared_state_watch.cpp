#include "orv/shared_state_watch.hpp"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "orv/runtime.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/log.hpp"
#include "orv_core/core/poll.hpp"
#include "orv_core/core/state.hpp"

namespace orv::service {

namespace {

// How long an ended process may take to become reapable.
constexpr double kReapPatienceSeconds = 2;

// Waits, without the GIL, until the descriptor `fd` is readable: nothing,
// or the error of a wait that failed.
std::optional<std::string> wait_readable(int fd) {
    py::gil_scoped_release nogil;
    pollfd p{fd, POLLIN, 0};
    try {
        core::poll_until(p, std::nullopt);
        return std::nullopt;
    } catch (const core::PollError& e) {
        return std::string(e.what());
    }
}

void shared_state_lost(py::handle log, py::handle listener, py::handle manager_process) {
    std::string code = ended_exit_code(manager_process);
    say(log, "fatal", "os",
        core::fmt("The shared state is unreachable: its manager process ended with exit code {}", {code}));
    core::guarded([&] { self_restart(log, "info"); },
                  [&](const std::string& err) {
                      say(log, "error", "os", core::fmt("An error occurred while restarting Quelvar AI ORV: {}", {err}));
                  });
    end_process(listener, 1);
}

}  // namespace

std::string ended_exit_code(py::handle process) {
    auto until = core::deadline_after(kReapPatienceSeconds);
    std::string code = "unknown";  // the restart does not depend on it
    for (;;) {
        bool known = false;
        core::failure_of([&] {
            py::object c = process.attr("exitcode");
            known = !c.is_none();
            if (known) code = core::str_of(c);
        });
        if (known || core::SteadyClock::now() >= until) return code;
        py::gil_scoped_release nogil;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void watch_shared_state(Service& s) {
    py::object manager_process = core::shared().manager.attr("_process");
    // The process's sentinel, readable once it has ended; a copy of our own,
    // whatever the interpreter does with its own.
    int sentinel = ::fcntl(manager_process.attr("sentinel").cast<int>(), F_DUPFD_CLOEXEC, 0);
    if (sentinel < 0) core::raise_os_error(errno);
    py::object log = s.log, listener = s.logging.listener;
    py::object watch = py::cpp_function([sentinel, log, listener, manager_process] {
        if (auto error = wait_readable(sentinel)) {
            // The manager's end cannot be seen; it is not taken for one.
            say(log, "error", "os", core::fmt("An error occurred while watching the shared state: {}", {*error}));
            return;
        }
        if (!ending()) shared_state_lost(log, listener, manager_process);  // else it was terminated with the rest
    });
    core::interp::threading_thread(py::arg("target") = watch, py::arg("daemon") = true).attr("start")();
}

}  // namespace orv::service
