#include "orv/shared_state_watch.hpp"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "orv/runtime.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/processes/poll.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/state/record_tally.hpp"
#include "orv_core/core/state/shared_calls.hpp"
#include "orv_core/core/state/state.hpp"

namespace orv::service {

namespace {

// How long an ended process may take to become reapable.
constexpr double kReapPatienceSeconds = 2;

// What the watch has seen of the manager.
enum class Seen { Nothing, Ended, Silent };

// Waits, without the GIL, up to `seconds` for the manager's end (its
// sentinel) or a call it left unanswered. Throws core::PollError.
Seen wait_for_news(int sentinel, double seconds) {
    py::gil_scoped_release nogil;
    pollfd fds[2] = {{sentinel, POLLIN, 0}, {core::shared_state_silence_fd(), POLLIN, 0}};
    core::poll_until(fds, 2, core::deadline_after(seconds));
    if (fds[0].revents) return Seen::Ended;
    if (fds[1].revents) return Seen::Silent;
    return Seen::Nothing;
}

// The time between two calls that ask the manager whether it answers: a
// manager that stops answering is found within the limit and this.
double ping_interval() { return std::min(1.0, core::settings().shared_state_timeout / 4); }

// One call the manager answers at once when it runs: the one call whose
// length judges it. One it leaves unanswered for the limit shows as a call
// left unanswered; other failures (a manager that has ended) show at its
// sentinel.
void ping() {
    core::failure_of([] { core::shared_probe(core::shared().q_ec, "qsize"); });
}

[[noreturn]] void restart_and_end(py::handle log, py::handle listener) {
    core::guarded([&] { self_restart(log, "info"); },
                  [&](const std::string& err) {
                      say(log, "error", "os", core::fmt("An error occurred while restarting Quelvar AI ORV: {}", {err}));
                  });
    end_process(listener, 1);
}

// The loss's message: its cause, and the training records that waited in
// the manager's queue, gone with it, when there were any.
std::string loss_text(const std::string& cause, size_t records_lost) {
    std::string text = "The shared state is unreachable: its manager process " + cause;
    if (records_lost > 0)
        text += ": the " + std::to_string(records_lost) +
                " training records waiting in its queue for Quelvar WAF KT have been lost";
    return text;
}

[[noreturn]] void manager_ended(py::handle log, py::handle listener, py::handle manager_process) {
    core::declare_shared_state_lost();  // no call waits for it any more; none counts from now on
    const size_t records_lost = core::records_waiting();
    std::string code = ended_exit_code(manager_process);
    say(log, "fatal", "os", loss_text("ended with exit code " + code, records_lost));
    restart_and_end(log, listener);
}

[[noreturn]] void manager_silent(py::handle log, py::handle listener, py::handle manager_process) {
    // Counted as the calls stand: a record whose put or get is still out
    // with the silent manager is lost with it.
    say(log, "fatal", "os",
        loss_text("did not answer within " + core::shared_state_limit_text() + " s", core::records_waiting()));
    // The cause first, then what the calls that end now say of it.
    core::declare_shared_state_lost();
    // A stopped process would not end at the terminate of the service's end.
    core::failure_of([&] { manager_process.attr("kill")(); });
    restart_and_end(log, listener);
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
    core::watch_for_silence();
    py::object watch = py::cpp_function([sentinel, log, listener, manager_process] {
        for (;;) {
            Seen seen;
            try {
                seen = wait_for_news(sentinel, ping_interval());
            } catch (const core::PollError& e) {
                // The manager's end cannot be seen; it is not taken for one.
                core::watch_ended();
                say(log, "error", "os", core::fmt("An error occurred while watching the shared state: {}", {e.what()}));
                return;
            }
            if (seen == Seen::Nothing) {
                ping();
                continue;
            }
            if (ending()) return;  // it was terminated with the rest
            if (seen == Seen::Ended) manager_ended(log, listener, manager_process);
            manager_silent(log, listener, manager_process);
        }
    });
    core::interp::threading_thread(py::arg("target") = watch, py::arg("daemon") = true).attr("start")();
}

}  // namespace orv::service
