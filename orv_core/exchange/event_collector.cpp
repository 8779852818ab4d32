#include "orv_core/exchange/event_collector.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "orv_core/core/bounds/answer_limits.hpp"
#include "orv_core/core/http/py_request.hpp"
#include "orv_core/core/interp/bounded_parse.hpp"
#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/processes/unique_fd.hpp"
#include "orv_core/core/settings/clock.hpp"
#include "orv_core/core/state/event_tally.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/state/shared_calls.hpp"
#include "orv_core/core/state/state.hpp"
#include "orv_core/core/text/base64.hpp"
#include "orv_core/exchange/api_request.hpp"

namespace orv::exchange {

namespace {

constexpr const char* kIpLookupFailed = "An error occurred during the IP lookup process: {}";
constexpr const char* kEventFailed = "An error occurred while processing event message: {}";
constexpr const char* kEventsSendFailed = "An error occurred while sending data to {}: {}";
constexpr const char* kEventsSent = "The request has been sent to Quelvar WAF Event Collector: {}";
constexpr double kIdlePause = 0.01;
constexpr double kFirstBackoff = 1, kMaxBackoff = 30;


// One event row, its members in the order the collector expects.
py::dict event_row(py::handle record, const std::string& ip, py::handle uuid) {
    auto item = [&](int i) { return py::reinterpret_borrow<py::object>(record)[py::int_(i)]; };
    py::object text = item(5);
    if (!PyUnicode_Check(text.ptr())) text = py::str(text);
    py::dict row;
    row["ip"] = core::pystr(ip);
    row["uuid"] = uuid;
    row["agent"] = item(1);
    row["level"] = item(2);
    row["category"] = item(3);
    row["timestamp"] = item(4);
    row["description"] = py::str(core::b64encode(core::utf8_strict(text)));
    return row;
}

// The answer of a 20x post: the debug line for a success marker. False when
// the answer could not be read for its status (reported).
bool read_answer(const core::http::Response& resp, const std::string& url, py::handle log, bool debug) {
    auto error = core::failure_of([&] {
        py::object answer =
            core::interp::json_loads_within(core::http::response_text(resp), core::answers::kEventAnswerParse);
        py::str status("status");
        if (!core::truth(answer)) return;
        int has = PySequence_Contains(answer.ptr(), status.ptr());
        if (has < 0) throw py::error_already_set();
        if (has && py::object(answer[status]).equal(py::str("success")) && debug)
            core::log_msg(log, "debug", "api", core::fmt(kEventsSent, {resp.repr()}));
    });
    if (error) core::log_msg(log, "error", "api", core::fmt(kProcessFailed, {url, *error}));
    return !error;
}

}  // namespace

std::string local_address(py::handle log) {
    std::string ip;
    core::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        core::log_msg(log, "error", "network", core::fmt(kIpLookupFailed, {core::py_errors::os_error(errno)}));
        return ip;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1);
    ::inet_pton(AF_INET, "10.254.254.254", &to.sin_addr);
    sockaddr_in me{};
    socklen_t len = sizeof me;
    char text[INET_ADDRSTRLEN] = {0};
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&me), &len) == 0 &&
        ::inet_ntop(AF_INET, &me.sin_addr, text, sizeof text)) {
        ip = text;
    } else {
        ip = "127.0.0.1";
    }
    if (int err = fd.close()) core::log_msg(log, "error", "network", core::fmt(kIpLookupFailed, {core::py_errors::os_error(err)}));
    return ip;
}

void log_and_event_collector(py::handle event_status, py::handle url, py::handle key, py::handle uuid,
                             py::handle headers, py::handle proxies, py::handle log, py::handle debug) {
    const bool posting = core::truth(event_status);
    const bool dbg = core::truth(debug);
    const std::string shown = core::str_of(url);
    const std::string ip = local_address(log);
    py::object q_ec = core::shared().q_ec;
    double backoff = 0;  // the wait before the next post, after failed ones

    while (true) {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        // A lost shared state has been logged where it was found, and the
        // service is restarting: there is nothing left to drain.
        if (core::shared_state_lost()) {
            core::sleep_for(kFirstBackoff);
            continue;
        }
        // Set when the cycle posted a batch: whether a 20x answer came and was
        // read for its status.
        std::optional<bool> answered;
        auto error = core::failure_of([&] {
            py::list events;
            while (!core::truth(core::shared_call(q_ec, "empty"))) {
                // Counted before the take: once asked for, the record has
                // left q_ec, and a kill from then on loses it.
                if (posting) core::event_taken();
                auto bad = core::failure_of([&] {
                    py::object record = core::shared_call(q_ec, "get");
                    if (posting) events.append(event_row(record, ip, uuid));
                });
                if (bad) {
                    if (posting) core::event_not_taken();
                    core::log_msg(log, "error", "misc", core::fmt(kEventFailed, {*bad}));
                }
            }
            if (!events.empty()) {
                answered = false;
                auto hdrs = py::reinterpret_steal<py::dict>(
                    PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), headers.ptr()));
                if (!hdrs) throw py::error_already_set();
                hdrs["Content-type"] = "application/json";
                py::dict batch;
                batch["key"] = key;
                batch["events"] = events;
                py::str body(core::interp::json_dumps(batch));
                core::events_sending();
                auto resp = api_request("POST", core::http::url_from(url), body, hdrs, proxies, py::none(),
                                        api_timeout(), core::answers::kEventAnswerBytes);
                core::events_settled();
                answered = resp.success() && read_answer(resp, shown, log, dbg);
            }
            core::sleep_for(kIdlePause);
        });
        core::events_settled();  // the batch has been posted or dropped
        if (error && core::shared_state_lost()) continue;  // the loss cut the cycle short
        if (error) {
            core::log_msg(log, "error", core::http::error_category(*error, "api"),
                          core::fmt(kEventsSendFailed, {shown, *error}));
            answered = false;
        }
        // A failed cycle is not repeated at once: the failure's own message
        // would be the next batch, and so on without end. So neither is a
        // cycle whose answer could not be read, though its batch arrived.
        if (answered == false) {
            backoff = std::clamp(backoff * 2, kFirstBackoff, kMaxBackoff);
            core::sleep_for(backoff);
        } else if (answered == true) {
            backoff = 0;
        }
    }
}

}  // namespace orv::exchange
