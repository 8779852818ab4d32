#pragma once
// The KT upload: training records posted one by one to KT.
#include <pybind11/pybind11.h>

#include <string>

#include "orv_core/core/http/session.hpp"
#include "orv_core/exchange/kt_policy.hpp"

namespace orv::exchange {

namespace py = pybind11;

// Before a batch, with debug on (debug, ml); and when a sender ends on an
// error outside its attempts (error, api).
inline constexpr const char* kKtPreparing = "The data is being prepared for sending to Quelvar WAF KT";
inline constexpr const char* kKtSenderFailed = "An error occurred in kt_sender: {}";

// As exported: posts each non-empty record of `data_list`, in order, as the
// raw base64 text of its UTF-8 bytes (the record itself when it has none) to
// `set_kt_data_uri`, with the cookies of `cookie` and the headers of
// `headers`, one request per attempt on a session of its own. An attempt is
// bounded: connecting by settings().api_timeout (30 s), the whole request by
// settings().kt_request_timeout (120 s). What an attempt's answer or error
// makes of its record is kt_policy's (KtCarrier::OneBatch): a 20x answer
// accepts it; a 4xx is retried after 30 s and the record given up at the
// fifth; any other answer is retried every 30 s without limit; a failed
// request gives it up after a 5-s pause. Waits are scaled by
// settings().wait_scale. Returns None when the batch is through; never
// raises an ordinary error.
void kt_sender(py::handle data_list, py::handle set_kt_data_uri, py::handle api_proxy, py::handle headers,
               py::handle cookie, py::handle log, py::handle debug);

// Where uploads go: the URL as given (`shown` in messages) and the maps of
// every request, only read.
struct KtTarget {
    std::string url, shown;
    py::object api_proxy, headers, cookie;
};
KtTarget kt_target(py::handle set_kt_data_uri, py::handle api_proxy, py::handle headers, py::handle cookie);

// One record on its way to KT: its upload body, made once for every
// attempt, and what counts against it.
struct KtUpload {
    py::object body;
    KtRecordCounts counts;
};

// The upload of `record`: base64 of its UTF-8 bytes, or the record itself
// after "An error occurred while encoding data before sending to Quelvar WAF
// KT: {}" (error, api) when it has none.
KtUpload kt_upload(py::handle record, py::handle log);

// One attempt: how it ended, and the answer's text form ("<Response [N]>")
// or the error's text.
struct KtAttempt {
    KtOutcome outcome;
    std::string shown;
};

// Posts `upload` once. GIL held; released while the request runs. Never
// throws an ordinary error: one is the attempt's outcome (Unreached or
// Failed by its kind).
KtAttempt attempt_upload(const KtUpload& upload, const KtTarget& target);

// The attempt's line, with what became of its record (kt_policy's words):
// "The request has been sent to Quelvar WAF KT: {}" (info, api); "An error
// occurred while interacting with Quelvar WAF KT, retrying after 30 seconds:
// {}" (error, api) for a refusal retried; "An error occurred while
// interacting with Quelvar WAF KT: {}" (error, api) for one given up; "An
// error occurred while sending data to {}: {}" (error; network or api by the
// error's text) for a failed request.
void say_attempt(const KtTarget& target, const KtAttempt& attempt, KtFate fate, KtCarrier carrier, py::handle log);

}  // namespace orv::exchange
