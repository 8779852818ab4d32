#pragma once
// One request of the back-end exchange to the firewall API (its KT endpoint
// and event collector included), with the maps the service holds as
// interpreter objects, and the messages these requests share.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>

#include "orv_core/core/http/session.hpp"

namespace orv::exchange {

namespace py = pybind11;

// Toward the firewall API and the event collector: connecting and each wait
// for answer data (settings().api_timeout), and the whole request, its
// redirects included (settings().api_total_timeout).
core::http::Timeout api_timeout();

inline constexpr const char* kRequestData = "Request data from {}: {}";
inline constexpr const char* kReceiveFailed = "An error occurred while receiving data from {}: {}";
inline constexpr const char* kProcessFailed = "An error occurred while processing data from {}: {}";

// Sends one request on a session of its own, dropped when it returns (no
// connection outlives the call): `body` a map (sent as a form), a text or
// bytes (sent as they are), or None; `headers`, `proxies` and `cookies` the
// caller's maps, only read; TLS verified; redirects followed; the answer's
// body bounded by `max_answer_bytes` (nothing: settings().max_answer_bytes).
// Call with the GIL held; it is released while the request runs. Throws
// http::Error for a failed exchange and the interpreter's TypeError for a map
// of the wrong kind.
core::http::Response api_request(std::string_view method, const std::string& url, py::handle body,
                                 py::handle headers, py::handle proxies, py::handle cookies,
                                 core::http::Timeout timeout,
                                 std::optional<long long> max_answer_bytes = std::nullopt);

// "An error occurred while receiving data from {}: {}" for a caught error, at
// level "error" in the category the error's text selects ("network" or "api").
void log_receive_error(py::handle log, const std::string& url, const std::string& error);

}  // namespace orv::exchange
