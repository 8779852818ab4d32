#include "orv_core/management/geo_service.hpp"

#include "orv_core/core/http/py_request.hpp"
#include "orv_core/core/interp/bounded_parse.hpp"
#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/text/secrets.hpp"
#include "orv_core/core/text/text.hpp"

namespace orv::management {

std::string token_text(py::handle geo_token) {
    if (!PyUnicode_Check(geo_token.ptr()))
        throw py::type_error(core::py_errors::cannot_concatenate(geo_token));
    return core::utf8(geo_token);
}

core::http::Response geo_request(const std::string& url, py::handle sys_proxy, py::handle headers,
                                 long long max_answer_bytes, std::shared_ptr<core::http::Cancellation> cancellation) {
    core::http::Request req;
    req.url = url;
    core::http::add_headers(req, headers);
    req.proxies = core::http::proxies_from(sys_proxy);
    const double timeout = kGeoRequestTimeout * core::settings().wait_scale;
    req.timeout = {timeout, timeout, 2 * timeout};
    req.max_answer_bytes = max_answer_bytes;
    req.cancellation = std::move(cancellation);
    req.small_buffers = true;
    core::http::Session session;
    return session.request(req);
}

py::object response_json(const core::http::Response& response, const core::ParseLimits& limits) {
    return core::interp::json_loads_within(core::http::response_text(response), limits);
}

bool is_success_record(py::handle value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    if (!truth) return false;
    py::str status("status");
    int has = PySequence_Contains(value.ptr(), status.ptr());
    if (has < 0) throw py::error_already_set();
    if (!has) return false;
    py::object member = py::reinterpret_borrow<py::object>(value)[status];
    return member.equal(py::str("success"));
}

namespace {

// The token as the request URL carries it: the HTTP client re-encodes what a
// query may not hold and drops a fragment, and its error texts quote the URL
// in that form.
std::string token_in_url(std::string_view token) {
    const std::string base = "https://h/?" + std::string(kTokenParameter);
    try {
        std::string prepared = core::http::prepare_url(base + std::string(token));
        if (prepared.compare(0, base.size(), base) == 0) return prepared.substr(base.size());
    } catch (const std::exception&) {
    }
    return std::string(token);
}

}  // namespace

std::string register_token(py::handle geo_token) {
    if (!PyUnicode_Check(geo_token.ptr())) return "";
    std::string token = core::utf8(geo_token);
    core::add_known_secret(token);
    return token;
}

std::string redact(std::string text, std::string_view token) {
    if (token.empty()) return text;
    // Only where the URL holds it: a fragment can leave a short prefix, and a
    // token too short to be a known secret is still hidden there.
    const std::string parameter(kTokenParameter);
    return core::replace_all(text, parameter + token_in_url(token), parameter + "***");
}

}  // namespace orv::management
