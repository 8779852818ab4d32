#include "orv/event_collector_watch.hpp"

#include <poll.h>

#include <string>
#include <thread>

#include "orv/runtime.hpp"
#include "orv/shared_state_watch.hpp"
#include "orv/startup.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/processes/lifetime.hpp"
#include "orv_core/core/processes/poll.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/state/event_tally.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/state/shared_calls.hpp"

namespace orv::service {

namespace {

// Whether the collector's end is the service's own doing, or no longer
// matters.
bool winding_down() { return ending() || core::shared_state_lost(); }

// What becomes readable at the collector's end: its pidfd, or, where none
// could be had, the process's sentinel. -1: nothing to watch.
int end_of(const Service& s) {
    if (s.event_collector) return s.event_collector.get();
    int fd = -1;
    core::failure_of([&] { fd = s.event_collector_process.attr("sentinel").cast<int>(); });
    return fd;
}

// Waits until `until` for the collector's end. A wait that fails is taken
// for no end: the rest of the pause is slept.
bool ends_by(int fd, core::SteadyClock::time_point until) {
    py::gil_scoped_release nogil;
    pollfd p{fd, POLLIN, 0};
    try {
        return core::poll_until(p, until) == core::PollResult::Ready;
    } catch (const core::PollError&) {
        return false;
    }
}

void sleep_until(core::SteadyClock::time_point until) {
    py::gil_scoped_release nogil;
    std::this_thread::sleep_until(until);
}

// The events the collector took with it, in words.
std::string lost_events(const core::HeldEvents& held) {
    if (held.count == 0) return "";
    const std::string n = std::to_string(held.count);
    if (held.sending) return ": the " + n + " events it was sending may not have reached Quelvar WAF Event Collector";
    return ": the " + n + " events it had taken from its queue have been lost";
}

// Says the end of the collector, and lets its process go.
void say_ended(Service& s) {
    const std::string code = ended_exit_code(s.event_collector_process);
    const core::HeldEvents held = core::events_held();
    core::events_settled();  // the next collector counts from none
    core::failure_of([&] { s.event_collector_process.attr("close")(); });
    s.event_collector_process = py::none();
    s.event_collector.reset();
    say(s.log, "error", "os", "The event collector ended with exit code " + code + lost_events(held));
}

void start_again(Service& s) {
    bool stopping = false;
    auto error = core::failure_of([&] {
        try {
            fork_event_collector(s);
        } catch (const core::Stopping&) {
            stopping = true;  // the stop ends what runs: nothing starts now
        }
    });
    if (stopping) return;
    if (error) {
        say(s.log, "error", "os", core::fmt("An error occurred while starting the event collector: {}", {*error}));
        return;
    }
    say(s.log, "info", "os", "The event collector has been started again");
}

}  // namespace

void pause_watching_event_collector(Service& s, double seconds) {
    const auto until = core::deadline_after(seconds * core::settings().wait_scale);
    // None runs when the last start failed: it is tried again.
    bool start = s.event_collector_process.is_none();
    if (!start) {
        const int fd = end_of(s);
        if (fd >= 0 && ends_by(fd, until) && !winding_down()) {
            say_ended(s);
            start = true;
        }
    }
    if (start && !winding_down()) start_again(s);
    sleep_until(until);
}

}  // namespace orv::service
