/*
 * Uploads a batch of training records to KT one at a time, each in its own retry loop. kt_sender
 * walks the list and builds a KtTarget for each record. send_record encodes the record once with
 * kt_upload, then repeats attempt_upload, asks kt_policy for the fate with the OneBatch carrier,
 * logs the line with say_attempt, and sleeps as the fate requires. An error outside the request is
 * logged as a failed attempt for that record, and the batch goes on to the next.
 */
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
constexpr const char* kGivenUp = "An error occurred while interacting with Quelvar WAF KT: {}";
constexpr const char* kSendFailed = "An error occurred while sending data to {}: {}";

// Every attempt for one record, until it is accepted or given up.
void send_record(py::handle record, const KtTarget& target, py::handle log) {
    KtUpload upload = kt_upload(record, log);
    for (;;) {
        const KtAttempt attempt = attempt_upload(upload, target);
        // The counts live in upload across iterations, so a record's fifth 4xx gives it up.
        const KtFate fate = record_fate(upload.counts, attempt.outcome, KtCarrier::OneBatch, true);
        say_attempt(target, attempt, fate, KtCarrier::OneBatch, log);
        // Retried covers any non-4xx refusal, which repeats without limit, and each of the first
        // four 4xx answers.
        if (fate == KtFate::Retried) {
            core::sleep_for(kKtRetryWait);
            continue;
        }
        // A request that failed or did not reach KT pauses before the next record. A fifth 4xx
        // returns at once, as does a delivered record.
        if (fate == KtFate::GivenUp && attempt.outcome != KtOutcome::ClientRefused) core::sleep_for(kKtErrorPause);
        return;
    }
}

}  // namespace

KtTarget kt_target(py::handle set_kt_data_uri, py::handle api_proxy, py::handle headers, py::handle cookie) {
    // Borrowing takes new references, so the target holds its maps beyond this call.
    auto keep = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
    // url_from may throw; kt_sender has then already filled in the shown form for its message.
    return KtTarget{core::http::url_from(set_kt_data_uri), core::str_of(set_kt_data_uri), keep(api_proxy),
                    keep(headers), keep(cookie)};
}

KtUpload kt_upload(py::handle record, py::handle log) {
    KtUpload upload;
    auto error = core::failure_of([&] {
        // A non-text record raises a TypeError worded like a failed attribute lookup of encode,
        // which the error path below logs.
        if (!PyUnicode_Check(record.ptr()))
            throw py::type_error(core::py_errors::no_attribute(record, "encode"));
        // Text that cannot be strictly encoded to UTF-8 throws and takes the same path.
        upload.body = py::bytes(core::b64encode(core::utf8_strict(record)));
    });
    if (error) {
        core::log_msg(log, "error", "api", core::fmt(kEncodeFailed, {*error}));
        // On failure the record itself becomes the body, sent as it is.
        upload.body = py::reinterpret_borrow<py::object>(record);
    }
    return upload;
}

KtAttempt attempt_upload(const KtUpload& upload, const KtTarget& target) {
    // Stays Failed when something other than a core::http::Error throws.
    KtAttempt attempt{KtOutcome::Failed, ""};
    auto error = core::failure_of([&] {
        try {
            // Connecting is bounded by api_timeout and the whole request by kt_request_timeout.
            const core::http::Timeout bound{core::settings().api_timeout, 0, core::settings().kt_request_timeout};
            auto resp = api_request("POST", target.url, upload.body, target.headers, target.api_proxy,
                                    target.cookie, bound);
            attempt.shown = resp.repr();
            attempt.outcome = outcome_of_status(resp.status_code);
        } catch (const core::http::Error& e) {
            attempt.outcome = outcome_of_error(e.kind);
            throw;
        }
    });
    // The error's text replaces the answer's text form.
    if (error) attempt.shown = *error;
    return attempt;
}

void say_attempt(const KtTarget& target, const KtAttempt& attempt, KtFate fate, KtCarrier carrier, py::handle log) {
    // Empty for Delivered and Retried, so only Kept and GivenUp lines carry fate words.
    const std::string words = fate_words(attempt.outcome, fate, carrier);
    switch (attempt.outcome) {
        case KtOutcome::Accepted: core::log_msg(log, "info", "api", core::fmt(kSent, {attempt.shown})); return;
        case KtOutcome::Refused:
        case KtOutcome::ClientRefused:
            core::log_msg(log, "error", "api",
                          fate == KtFate::Retried ? core::fmt(kRefused, {attempt.shown})
                                                  : core::fmt(kGivenUp, {attempt.shown}) + words);
            return;
        case KtOutcome::Unreached:
        case KtOutcome::Failed:
            // The category is chosen from the error's text, with "api" as the default.
            core::log_msg(log, "error", core::http::error_category(attempt.shown, "api"),
                          core::fmt(kSendFailed, {target.shown, attempt.shown}) + words);
            return;
    }
}

void kt_sender(py::handle data_list, py::handle set_kt_data_uri, py::handle api_proxy, py::handle headers,
               py::handle cookie, py::handle log, py::handle debug) {
    auto error = core::failure_of([&] {
        if (core::truth(debug)) core::log_msg(log, "debug", "ml", kKtPreparing);
        for (py::handle record : data_list) {
            // Falsy records, such as None or the empty text, are skipped without a message.
            if (!core::truth(record)) continue;
            // Filled in with the shown URI first, so that a throw from kt_target still names it in
            // the message.
            KtTarget target{"", core::str_of(set_kt_data_uri), {}, {}, {}};
            auto failed = core::failure_of([&] {
                target = kt_target(set_kt_data_uri, api_proxy, headers, cookie);
                send_record(record, target, log);
            });
            if (failed) {
                // Outside the request itself (the encoding message, a wait):
                // as a failed request, the record is given up.
                say_attempt(target, KtAttempt{KtOutcome::Failed, *failed}, KtFate::GivenUp, KtCarrier::OneBatch, log);
                core::sleep_for(kKtErrorPause);
            }
            // A pending signal raises here, so an interrupt ends the batch between records.
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
    });
    // Covers errors outside the per-record handling, such as a data_list that cannot be iterated.
    if (error) core::log_msg(log, "error", "api", core::fmt(kKtSenderFailed, {*error}));
}

}  // namespace orv::exchange
