#include "orv_core/exchange/kt_sender.hpp"

#include <string>

#include "orv_core/core/http/py_request.hpp"
#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/settings/clock.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/text/base64.hpp"
#include "orv_core/exchange/api_request.hpp"

namespace orv::exchange {

namespace {

constexpr const char* kEncodeFailed = "An error occurred while encoding data before sending to Quelvar WAF KT: {}";
constexpr const char* kSent = "The request has been sent to Quelvar WAF KT: {}";
constexpr const char* kRefused = "An error occurred while interacting with Quelvar WAF KT, retrying after 30 seconds: {}";
constexpr const char* kDropped = "An error occurred while interacting with Quelvar WAF KT: {}";
constexpr const char* kSendFailed = "An error occurred while sending data to {}: {}";
// A record KT refuses as the client's fault this often is not sent again.
constexpr int kClientRefusals = 5;

bool client_refusal(long status) { return status >= 400 && status < 500; }

// Every attempt for one record, until it is accepted or dropped.
void send_record(py::handle record, const KtTarget& target, py::handle log) {
    KtUpload upload = kt_upload(record, log);
    while (post_upload(upload, target, log) == KtAnswer::Refused) core::sleep_for(kKtRetryWait);
}

}  // namespace

KtTarget kt_target(py::handle set_kt_data_uri, py::handle api_proxy, py::handle headers, py::handle cookie) {
    auto keep = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
    return KtTarget{core::http::url_from(set_kt_data_uri), core::str_of(set_kt_data_uri), keep(api_proxy),
                    keep(headers), keep(cookie)};
}

KtUpload kt_upload(py::handle record, py::handle log) {
    KtUpload upload;
    auto error = core::failure_of([&] {
        if (!PyUnicode_Check(record.ptr()))
            throw py::type_error(core::py_errors::no_attribute(record, "encode"));
        upload.body = py::bytes(core::b64encode(core::utf8_strict(record)));
    });
    if (error) {
        core::log_msg(log, "error", "api", core::fmt(kEncodeFailed, {*error}));
        upload.body = py::reinterpret_borrow<py::object>(record);
    }
    return upload;
}

KtAnswer post_upload(KtUpload& upload, const KtTarget& target, py::handle log) {
    const core::http::Timeout bound{core::settings().api_timeout, 0, core::settings().kt_request_timeout};
    auto resp = api_request("POST", target.url, upload.body, target.headers, target.api_proxy, target.cookie, bound);
    if (resp.success()) {
        core::log_msg(log, "info", "api", core::fmt(kSent, {resp.repr()}));
        return KtAnswer::Accepted;
    }
    if (client_refusal(resp.status_code) && ++upload.client_refusals >= kClientRefusals) {
        core::log_msg(log, "error", "api", core::fmt(kDropped, {resp.repr()}));
        return KtAnswer::Dropped;
    }
    core::log_msg(log, "error", "api", core::fmt(kRefused, {resp.repr()}));
    return KtAnswer::Refused;
}

void say_upload_failed(const KtTarget& target, const std::string& error, py::handle log) {
    core::log_msg(log, "error", core::http::error_category(error, "api"), core::fmt(kSendFailed, {target.shown, error}));
}

bool keep_unreached(KtUpload& upload, const core::http::Error& error, bool kt_takes_others) {
    using core::http::ErrorKind;
    switch (error.kind) {
        case ErrorKind::Proxy:
        case ErrorKind::Connection:
        case ErrorKind::ConnectTimeout:
        case ErrorKind::ReadTimeout: break;
        default: return false;
    }
    // Through an outage nothing is taken, and nothing counts against a record.
    if (kt_takes_others) ++upload.unreached_while_taking;
    return upload.unreached_while_taking < kKtUnreachedAttempts;
}

void kt_sender(py::handle data_list, py::handle set_kt_data_uri, py::handle api_proxy, py::handle headers,
               py::handle cookie, py::handle log, py::handle debug) {
    auto error = core::failure_of([&] {
        if (core::truth(debug)) core::log_msg(log, "debug", "ml", kKtPreparing);
        for (py::handle record : data_list) {
            if (!core::truth(record)) continue;
            KtTarget target{"", core::str_of(set_kt_data_uri), {}, {}, {}};
            auto failed = core::failure_of([&] {
                target = kt_target(set_kt_data_uri, api_proxy, headers, cookie);
                send_record(record, target, log);
            });
            if (failed) {
                say_upload_failed(target, *failed, log);
                core::sleep_for(kKtErrorPause);
            }
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
    });
    if (error) core::log_msg(log, "error", "api", core::fmt(kKtSenderFailed, {*error}));
}

}  // namespace orv::exchange
