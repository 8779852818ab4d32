#include "orv_core/exchange/item_sync.hpp"

#include <string>

#include "orv_core/core/answer_limits.hpp"
#include "orv_core/core/http/py_request.hpp"
#include "orv_core/core/interp/bounded_parse.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/log.hpp"
#include "orv_core/exchange/api_request.hpp"
#include "orv_core/exchange/item_download.hpp"

namespace orv::exchange {

namespace {

constexpr const char* kProcessingFailed = "An error occurred in axo_oa_nginx_processing: {}";

bool contains(py::handle text, const char* part) {
    return PyUnicode_Check(text.ptr()) && core::utf8(text).find(part) != std::string::npos;
}

// The hash of a successful answer's text: "none", the hash, or False.
py::object read_hash(const std::string& text, bool json) {
    if (text.empty() || text.find("status") == std::string::npos) return py::bool_(false);
    py::object answer = json ? core::interp::json_loads_within(text, core::answers::kStatusParse)
                             : core::interp::literal_eval_within(text, core::answers::kStatusParse);
    py::object status = answer[py::str("status")];
    if (status.equal(py::str("none"))) return py::str("none");
    if (status.equal(py::str("success"))) return py::str(answer[py::str("hash")]);
    return py::bool_(false);
}

}  // namespace

py::object axo_oa_nginx_get_hash(py::handle url, py::handle auth_data, py::handle headers, py::handle proxies,
                                 py::handle log, py::handle debug) {
    if (!core::truth(url)) return py::none();
    const std::string shown = core::str_of(url);
    py::object result = py::bool_(false);
    auto error = core::failure_of([&] {
        auto resp = api_request("POST", core::http::url_from(url), auth_data, headers, proxies, py::none(),
                                api_timeout(), core::answers::kStatusBytes);
        if (core::truth(debug)) core::log_msg(log, "debug", "api", core::fmt(kRequestData, {shown, resp.repr()}));
        if (!resp.success()) {
            core::log_msg(log, "error", "api", core::fmt(kReceiveFailed, {shown, resp.repr()}));
            return;
        }
        auto processing = core::failure_of([&] {
            result = read_hash(core::utf8(core::http::response_text(resp)), contains(url, "/nginx/get_"));
        });
        if (processing) {
            core::log_msg(log, "error", "api", core::fmt(kProcessFailed, {shown, *processing}));
            result = py::bool_(false);
        }
    });
    if (error) {
        log_receive_error(log, shown, *error);
        return py::bool_(false);
    }
    return result;
}

py::object axo_oa_nginx_processing(py::handle last_hash, py::handle fname, py::handle fdir, py::handle url,
                                   py::handle key, py::handle headers, py::handle api_proxy, py::handle log,
                                   py::handle debug) {
    py::object result = py::bool_(false);
    auto error = core::failure_of([&] {
        py::object data_uri = py::reinterpret_borrow<py::object>(url);
        py::object hash_uri = data_uri + py::str("_hash");
        // A copy for this call: the caller's map is shared with other threads.
        auto hdrs = py::reinterpret_steal<py::dict>(PyObject_CallOneArg(
            reinterpret_cast<PyObject*>(&PyDict_Type), headers.ptr()));
        if (!hdrs) throw py::error_already_set();
        py::object auth_data;
        if (contains(url, "/get_openapi_")) {
            py::dict body;
            body["key"] = key;
            auth_data = py::str(core::interp::json_dumps(body));
            hdrs["Content-type"] = "application/json";
        } else {
            py::dict form;
            form["key"] = key;
            auth_data = form;
        }
        py::object cur_hash = axo_oa_nginx_get_hash(hash_uri, auth_data, hdrs, api_proxy, log, debug);
        if (!PyUnicode_Check(cur_hash.ptr()) || !core::truth(cur_hash)) return;
        bool downloaded = true;
        if (!core::truth(last_hash) || !py::reinterpret_borrow<py::object>(last_hash).equal(cur_hash))
            downloaded = download_item(data_uri, fname, fdir, auth_data, hdrs, api_proxy, log);
        result = downloaded ? cur_hash : py::str("");
    });
    if (error) {
        core::log_msg(log, "error", "api", core::fmt(kProcessingFailed, {*error}));
        return py::bool_(false);
    }
    return result;
}

}  // namespace orv::exchange
