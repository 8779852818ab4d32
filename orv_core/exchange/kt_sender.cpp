#include "orv_core/exchange/kt_sender.hpp"

#include <string>

#include "orv_core/core/base64.hpp"
#include "orv_core/core/clock.hpp"
#include "orv_core/core/http/py_request.hpp"
#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/log.hpp"
#include "orv_core/core/settings.hpp"
#include "orv_core/exchange/api_request.hpp"

namespace orv::exchange {

namespace {

constexpr const char* kPreparing = "The data is being prepared for sending to Quelvar WAF KT";
constexpr const char* kEncodeFailed = "An error occurred while encoding data before sending to Quelvar WAF KT: {}";
constexpr const char* kSent = "The request has been sent to Quelvar WAF KT: {}";
constexpr const char* kRefused = "An error occurred while interacting with Quelvar WAF KT, retrying after 30 seconds: {}";
constexpr const char* kDropped = "An error occurred while interacting with Quelvar WAF KT: {}";
constexpr const char* kSendFailed = "An error occurred while sending data to {}: {}";
constexpr const char* kSenderFailed = "An error occurred in kt_sender: {}";
constexpr double kRetryWait = 30;
constexpr double kErrorPause = 5;
// A record KT refuses as the client's fault this often is not sent again.
constexpr int kClientRefusals = 5;

bool client_refusal(long status) { return status >= 400 && status < 500; }

// The upload body: base64 of the record's UTF-8 bytes, or the record itself.
py::object upload_body(py::handle record, py::handle log) {
    py::object body;
    auto error = core::failure_of([&] {
        if (!PyUnicode_Check(record.ptr()))
            throw py::type_error(core::py_errors::no_attribute(record, "encode"));
        body = py::bytes(core::b64encode(core::utf8_strict(record)));
    });
    if (error) {
        core::log_msg(log, "error", "api", core::fmt(kEncodeFailed, {*error}));
        body = py::reinterpret_borrow<py::object>(record);
    }
    return body;
}

// Every attempt for one record, until it is accepted or dropped.
void send_record(py::handle record, const std::string& url, py::handle api_proxy, py::handle headers,
                 py::handle cookie, py::handle log) {
    const core::http::Timeout bound{core::settings().api_timeout, 0, core::settings().kt_request_timeout};
    py::object body = upload_body(record, log);
    for (int refusals = 0;;) {
        auto resp = api_request("POST", url, body, headers, api_proxy, cookie, bound);
        if (resp.success()) {
            core::log_msg(log, "info", "api", core::fmt(kSent, {resp.repr()}));
            return;
        }
        if (client_refusal(resp.status_code) && ++refusals >= kClientRefusals) {
            core::log_msg(log, "error", "api", core::fmt(kDropped, {resp.repr()}));
            return;
        }
        core::log_msg(log, "error", "api", core::fmt(kRefused, {resp.repr()}));
        core::sleep_for(kRetryWait);
    }
}

}  // namespace

void kt_sender(py::handle data_list, py::handle set_kt_data_uri, py::handle api_proxy, py::handle headers,
               py::handle cookie, py::handle log, py::handle debug) {
    auto error = core::failure_of([&] {
        const std::string shown = core::str_of(set_kt_data_uri);
        if (core::truth(debug)) core::log_msg(log, "debug", "ml", kPreparing);
        for (py::handle record : data_list) {
            if (!core::truth(record)) continue;
            auto failed = core::failure_of([&] {
                send_record(record, core::http::url_from(set_kt_data_uri), api_proxy, headers, cookie, log);
            });
            if (failed) {
                core::log_msg(log, "error", core::http::error_category(*failed, "api"),
                              core::fmt(kSendFailed, {shown, *failed}));
                core::sleep_for(kErrorPause);
            }
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
    });
    if (error) core::log_msg(log, "error", "api", core::fmt(kSenderFailed, {*error}));
}

}  // namespace orv::exchange
