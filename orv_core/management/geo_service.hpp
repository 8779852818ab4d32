#pragma once
// What the GeoIP look-up and the country-code updater share: the request to a
// geolocation service, the success test of its answers and the masking of
// the geolocation token in every message.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <string_view>

#include "orv_core/core/bounds/parse_limits.hpp"
#include "orv_core/core/http/session.hpp"

namespace orv::management {

namespace py = pybind11;

// The limit on connecting and on each wait for data of a service request
// (scaled by wait_scale). The whole exchange gets twice that, so that a
// service that trickles its answer cannot keep a look-up's thread, or the
// main loop's hourly refresh, waiting, while a silent one still ends at the
// read time-out.
inline constexpr double kGeoRequestTimeout = 5;

// The query parameter that carries the token, as the URL holds it before the
// token.
inline constexpr std::string_view kTokenParameter = "geo_token=";

// The token as a text for the URL; a token that is not a text fails as
// concatenating it would: TypeError.
std::string token_text(py::handle geo_token);

// One GET of `url` through a new session: the proxy map and the header map as
// the service holds them, TLS verified, the 5-s bounds, the answer bounded
// by `max_answer_bytes`. Needs the GIL; releases it while the request runs.
// Throws core::http::Error, or the interpreter's error for a malformed map.
core::http::Response geo_request(const std::string& url, py::handle sys_proxy, py::handle headers,
                                 long long max_answer_bytes,
                                 std::shared_ptr<core::http::Cancellation> cancellation = nullptr);

// The answer's body as the interpreter's JSON reader reads its text, within
// `limits` (core::TextRefused past them).
py::object response_json(const core::http::Response& response, const core::ParseLimits& limits);

// The success test of a record or an answer, with the interpreter's
// semantics: `value` is true, "status" is in it, and its "status" equals
// "success". Raises what those operations raise on a value that does not
// allow them (a number, a text that contains "status").
bool is_success_record(py::handle value);

// Registers the token as a known secret: every message and event shows
// "***" in its place (core/text/secrets.hpp). Returns its text for redact (empty
// when the token is no text).
std::string register_token(py::handle geo_token);

// `text` with the token's form in a request URL after kTokenParameter, where
// the HTTP client re-encoded it, replaced by "***" (unchanged when the token
// is empty). The token as it is written is the logging routine's to mask.
std::string redact(std::string text, std::string_view token);

}  // namespace orv::management
