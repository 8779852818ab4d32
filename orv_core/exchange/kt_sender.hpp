#pragma once
// The KT upload: training records posted one by one to KT.
#include <pybind11/pybind11.h>

#include <string>

#include "orv_core/core/http/session.hpp"

namespace orv::exchange {

namespace py = pybind11;

// Seconds before a record KT refused is sent again, and the pause after an
// attempt that failed (the record is dropped), both scaled by
// settings().wait_scale.
inline constexpr double kKtRetryWait = 30;
inline constexpr double kKtErrorPause = 5;

// Before a batch, with debug on (debug, ml); and when a sender ends on an
// error outside its attempts (error, api).
inline constexpr const char* kKtPreparing = "The data is being prepared for sending to Quelvar WAF KT";
inline constexpr const char* kKtSenderFailed = "An error occurred in kt_sender: {}";

// As exported: posts each non-empty record of `data_list`, in order, as the
// raw base64 text of its UTF-8 bytes (the record itself when it has none) to
// `set_kt_data_uri`, with the cookies of `cookie` and the headers of
// `headers`, one request per attempt on a session of its own. An attempt is
// bounded: connecting by settings().api_timeout (30 s), the whole request by
// settings().kt_request_timeout (120 s). A 20x answer accepts the record; a
// 4xx answer is retried after 30 s and the record dropped at the fifth; any
// other answer is retried every 30 s without limit; a failed request drops
// the record after a 5-s pause. Waits are scaled by settings().wait_scale.
// Returns None when the batch is through; never raises an ordinary error.
void kt_sender(py::handle data_list, py::handle set_kt_data_uri, py::handle api_proxy, py::handle headers,
               py::handle cookie, py::handle log, py::handle debug);

// Where uploads go: the URL as given (`shown` in messages) and the maps of
// every request, only read.
struct KtTarget {
    std::string url, shown;
    py::object api_proxy, headers, cookie;
};
KtTarget kt_target(py::handle set_kt_data_uri, py::handle api_proxy, py::handle headers, py::handle cookie);

// One record on its way to KT: its upload body, made once for every attempt,
// the refusals it met that were the client's fault (4xx), and the attempts
// that could not reach KT while KT took other records.
struct KtUpload {
    py::object body;
    int client_refusals = 0;
    int unreached_while_taking = 0;
};

// The upload of `record`: base64 of its UTF-8 bytes, or the record itself
// after "An error occurred while encoding data before sending to Quelvar WAF
// KT: {}" (error, api) when it has none.
KtUpload kt_upload(py::handle record, py::handle log);

enum class KtAnswer {
    Accepted,  // "The request has been sent to Quelvar WAF KT: {}" (info, api)
    Refused,   // "..., retrying after 30 seconds: {}" (error, api): send it again after kKtRetryWait
    Dropped,   // the fifth 4xx: "An error occurred while interacting with Quelvar WAF KT: {}" (error, api)
};

// One attempt of `upload`, logged as above. GIL held; released while the
// request runs. Throws what the request throws (the record is then dropped,
// see say_upload_failed).
KtAnswer post_upload(KtUpload& upload, const KtTarget& target, py::handle log);

// "An error occurred while sending data to {}: {}" for an attempt that
// raised `error` (error; network or api by the error's text).
void say_upload_failed(const KtTarget& target, const std::string& error, py::handle log);

// A record whose attempt could not reach KT this often while KT took other
// records is not sent again: it is the record, not KT.
inline constexpr int kKtUnreachedAttempts = 5;

// After an attempt of `upload` that raised `error`: whether the record is
// worth a later attempt. It is when KT could not be reached (a refused,
// reset or unresolvable connection, the proxy, a connect or read time-out),
// until kKtUnreachedAttempts such failures came while `kt_takes_others` (KT
// took the attempt just before). Any other error (TLS, an answer past its
// bound, ...) drops it.
bool keep_unreached(KtUpload& upload, const core::http::Error& error, bool kt_takes_others);

}  // namespace orv::exchange
