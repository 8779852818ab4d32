/*
 * Replays an analysis request to the API firewall and turns its answer into an inspection result.
 * oa_request_processing runs inspect inside failure_of, so any error along the way is logged and
 * gives an empty string. inspect reads the zones from jdata and builds the URL from the settings'
 * host and port, the MD5 hex of the schema name, and the uri and args zones. It then gathers
 * cookies and headers, each of which logs at debug and carries on when its zone is malformed,
 * sends the request, and hands the status and body to inspection_result. A header value that is
 * not a text is only remembered while the headers are built, and send throws it.
 */
#include "orv_core/openapi/inspection_client.hpp"

#include <optional>
#include <stdexcept>

#include "orv_core/core/bounds/protocol.hpp"
#include "orv_core/core/http/session.hpp"
#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/state/message_rate.hpp"
#include "orv_core/core/text/base64.hpp"
#include "orv_core/core/text/digest.hpp"
#include "orv_core/core/text/text.hpp"
#include "orv_core/openapi/document.hpp"
#include "orv_core/openapi/guard.hpp"
#include "orv_core/openapi/replay_request.hpp"

namespace orv::openapi {

namespace {

constexpr std::string_view kSendFailed = "An error occurred sending request {} to the FastAPI: {}";
constexpr std::string_view kCookiesFailed = "An error occurred while processing request cookies for OpenAPI inspection: {}";
constexpr std::string_view kHeadersFailed =
    "An error occurred while processing request headers for OpenAPI inspection: {} ({})";
constexpr std::string_view kResponseFailed =
    "An error occurred while processing the response of request {} from the FastAPI: {} ({})";

// Raises AttributeError with the interpreter's own wording, as calling a method the value lacks
// would (for example "upper" on a method that is not a text).
[[noreturn]] void no_attribute(py::handle value, const char* attribute) {
    raise(PyExc_AttributeError,
          core::py_errors::no_attribute(value, attribute));
}

// A zone that the URL is built from by concatenation.
std::string url_part(py::handle zone) {
    // A zone that is not a text raises TypeError, as concatenating it to a text would, so the
    // whole inspection fails before anything is sent.
    if (!PyUnicode_Check(zone.ptr()))
        raise(PyExc_TypeError,
              core::py_errors::cannot_concatenate(zone));
    return core::utf8(zone);
}

// A zone the client splits or lower-cases.
std::string zone_text(py::handle zone, const char* operation) {
    // The operation name only shapes the AttributeError message.
    if (!PyUnicode_Check(zone.ptr())) no_attribute(zone, operation);
    return core::utf8(zone);
}

// The header map of the request; a value that is not a text fails the
// request when it is sent, not while the map is built.
struct Headers {
    HeaderMap map;
    // Holds the message for the latest value that was not a text; each such set overwrites it.
    std::optional<std::string> bad_value;

    void set(std::string_view name, py::handle value) {
        if (PyUnicode_Check(value.ptr())) {
            set_header(map, name, core::utf8(value));
            return;
        }
        // The header still gets an entry, with an empty value, and the error is kept for send to
        // throw.
        set_header(map, name, "");
        bad_value = "Header part (" + printable(value) + ") from ('" + std::string(name) +
                    "', ...) must be of type str, not " + core::py_errors::type_name(value);
    }
};

CookieMap cookie_map(py::handle jdata, py::handle log) {
    CookieMap cookies;
    // A missing or non-text cookie zone is logged at debug and leaves the map empty, so the
    // request still goes out, without cookies.
    if (auto error = failure_of([&] { add_cookies(zone_text(item(jdata, "cookie"), "split"), cookies); }))
        core::log_msg(log, "debug", "openapi", core::fmt(kCookiesFailed, {*error}));
    return cookies;
}

Headers header_map(py::handle jdata, py::handle request_id, py::handle log) {
    Headers headers;
    // The steps run in order, so one failure skips the later ones: a non-text other_headers zone
    // means no User-Agent, Referer or request id header is set.
    auto error = failure_of([&] {
        add_header_lines(zone_text(item(jdata, "other_headers"), "lower"), headers.map);
        headers.set("User-Agent", item(jdata, "ua"));
        py::object referer = item(jdata, "referer");
        if (truthy(referer)) headers.set("Referer", referer);
        headers.set("x-qwaf-oa-request-id", request_id);
    });
    if (error) {
        std::string zone;
        // The zone is printed in a guarded step of its own; if reading it fails as well, the zone
        // text stays empty and the log line is still written.
        failure_of([&] { zone = core::shown_value(item(jdata, "other_headers")); });
        core::log_msg(log, "debug", "openapi", core::fmt(kHeadersFailed, {*error, zone}));
    }
    return headers;
}

core::http::Response send(py::handle method, const std::string& url, const Headers& headers,
                          const CookieMap& cookies, py::handle body) {
    if (!PyUnicode_Check(method.ptr())) no_attribute(method, "upper");
    core::http::Request req;
    req.method = core::utf8(method);
    // A method that is not an HTTP token, such as one holding spaces or CR LF, is refused before
    // it can reach the request line.
    if (!is_method_token(req.method)) throw std::invalid_argument("Invalid method: " + printable(method));
    req.url = url;
    // The deferred error from Headers::set surfaces here.
    if (headers.bad_value) throw std::invalid_argument(*headers.bad_value);
    req.headers = wire_headers(headers.map, cookies);
    std::string payload;
    if (PyUnicode_Check(body.ptr()))
        payload = core::utf8(body);
    else if (PyBytes_Check(body.ptr()))
        payload = std::string(py::bytes(py::reinterpret_borrow<py::object>(body)));
    else
        raise(PyExc_TypeError, "a request body must be str, not " + core::py_errors::type_name(body));
    // An empty body leaves req.raw unset.
    if (!payload.empty()) req.raw = std::move(payload);
    req.timeout = {static_cast<double>(core::kOaProcessingTimeout), static_cast<double>(core::kOaProcessingTimeout)};
    req.verify = false;  // plain HTTP on the loopback; no proxies either
    core::http::Session session;
    return session.request(req);
}

std::string inspect(py::handle schema_name, py::handle jdata, py::handle request_id, py::handle log) {
    py::object body = item(jdata, "body");
    py::object method = item(jdata, "method");
    std::string digest = core::md5_hex(core::encoded(schema_name));
    py::object uri = item(jdata, "uri");
    // The uri and args zones are read outside any guard, so a bad one fails the inspection; a bad
    // cookie or header zone is only logged.
    std::string uri_text = url_part(uri);
    std::string args_text = url_part(item(jdata, "args"));
    const core::Settings& target = core::settings();
    std::string url = replay_url(target.api_host, target.api_port, digest, uri_text, args_text);
    CookieMap cookies = cookie_map(jdata, log);
    Headers headers = header_map(jdata, request_id, log);
    core::http::Response resp = send(method, url, headers, cookies, body);
    // The original method and uri objects go on to the 405 text, which formats them with the
    // interpreter's str.format.
    return inspection_result(resp.status_code, resp.body, method, uri, request_id, log);
}

}  // namespace

std::string inspection_result(long status, std::string_view body, py::handle method, py::handle uri,
                              py::handle request_id, py::handle log) {
    if (status == 405) {
        // For example, method "PUT" and uri "/a" give: Method "PUT" is not allowed in path "/a".
        // That text is base64-encoded after "method#".
        py::object text = py::str("Method \"{}\" is not allowed in path \"{}\"").attr("format")(method, uri);
        return "method#" + core::b64encode(core::encoded(text));
    }
    // Any other status, 200 included, yields an empty result.
    if (status != 422) return "";
    // The answer to HEAD has no body: a rejection that can name no zone.
    if (body.empty() && PyUnicode_Check(method.ptr()) && core::utf8(method) == "HEAD")
        return "error#" + core::b64encode("error");
    // With "replace", invalid UTF-8 bytes become replacement characters instead of failing the
    // decode.
    PyObject* decoded = PyUnicode_DecodeUTF8(body.data(), static_cast<Py_ssize_t>(body.size()), "replace");
    if (!decoded) throw py::error_already_set();
    py::object text = py::reinterpret_steal<py::object>(decoded);
    std::string result;
    auto error = failure_of([&] {
        py::object answer = core::interp::json_loads_fn(text);
        py::object name = py::str("error"), value = py::str("error");
        // Without a non-empty zones member, name and value stay "error". For example, {"zones":
        // []} gives "error#" plus the base64 of "error".
        if (truthy(answer) && has_member(answer, "zones") && truthy(item(answer, "zones"))) {
            py::object first = item(item(answer, "zones"), py::int_(0));
            name = item(first, "name");
            value = item(first, "value");
        }
        // The name is used through str(), while the value is encoded and base64-encoded.
        result = core::str_of(name) + "#" + core::b64encode(core::encoded(value));
    });
    if (!error) return result;
    // The message is built in the callback, with the body text shortened.
    core::log_client_failure(log, "error", "openapi", kResponseFailed, [&] {
        return core::fmt(kResponseFailed, {core::shown_value(request_id), *error, core::shortened(core::utf8(text))});
    });
    return "";
}

py::str oa_request_processing(py::handle schema_name, py::handle jdata, py::handle request_id, py::handle log) {
    std::string result;
    // Every failure of inspect, including failures while sending, is logged and gives an empty
    // result.
    if (auto error = failure_of([&] { result = inspect(schema_name, jdata, request_id, log); })) {
        core::log_client_failure(log, "error", "openapi", kSendFailed,
                                 [&] { return core::fmt(kSendFailed, {core::shown_value(request_id), *error}); });
        result.clear();
    }
    return core::pystr(result);
}

}  // namespace orv::openapi
