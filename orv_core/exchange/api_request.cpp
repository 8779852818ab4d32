/*
 * Builds an http::Request from the interpreter's maps and sends it on a session created for that
 * call. api_timeout and log_receive_error supply the time limits and the failure message that
 * requests to the firewall API share.
 */
#include "orv_core/exchange/api_request.hpp"

#include "orv_core/core/http/py_request.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/state/log.hpp"

namespace orv::exchange {

namespace http = core::http;

http::Timeout api_timeout() {
    const auto& settings = core::settings();
    // The same api_timeout bounds connecting and each wait for data; api_total_timeout bounds the
    // whole request.
    return {settings.api_timeout, settings.api_timeout, settings.api_total_timeout};
}

http::Response api_request(std::string_view method, const std::string& url, py::handle body,
                           py::handle headers, py::handle proxies, py::handle cookies, http::Timeout timeout,
                           std::optional<long long> max_answer_bytes) {
    http::Request req;
    req.method = std::string(method);
    req.url = url;
    http::set_body(req, body, py::none());
    http::add_headers(req, headers);
    http::add_cookies(req, cookies);
    req.proxies = http::proxies_from(proxies);
    req.timeout = timeout;
    req.verify = true;
    req.max_answer_bytes = max_answer_bytes;
    // A local session, destroyed on return, so no connection is reused across calls.
    http::Session session;
    return session.request(req);
}

void log_receive_error(py::handle log, const std::string& url, const std::string& error) {
    core::log_msg(log, "error", http::error_category(error, "api"), core::fmt(kReceiveFailed, {url, error}));
}

}  // namespace orv::exchange
