/*
 * Asks the back end for an item's hash with one POST and downloads the item when that hash is new.
 * request_hash sends the request, turns the answer into a hash or nothing, and logs each failure
 * itself. synchronize_item builds the key body and a copy of the headers for the call, compares
 * the hash with the kept and held ones, and maps download_item's result to a Synced outcome. The
 * two exported functions wrap these for the interpreter and turn the outcomes into the None, False
 * or text values their callers test. Errors in each layer are caught by failure_of and reported
 * there, so callers only see returned values.
 */
#include "orv_core/exchange/item_sync.hpp"

#include <string>

#include "orv_core/core/bounds/answer_limits.hpp"
#include "orv_core/core/http/py_request.hpp"
#include "orv_core/core/interp/bounded_parse.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/exchange/api_request.hpp"
#include "orv_core/exchange/item_download.hpp"

namespace orv::exchange {

namespace {

constexpr const char* kProcessingFailed = "An error occurred in axo_oa_nginx_processing: {}";

// The hash of a successful answer's text: "none", the hash, or False.
py::object read_hash(const std::string& text, bool json) {
    // A text without "status" anywhere is judged unusable without parsing it, so an empty body or
    // a bare "OK" gives False.
    if (text.empty() || text.find("status") == std::string::npos) return py::bool_(false);
    // A parse failure or an answer past kStatusParse's bounds throws, and request_hash's inner
    // failure_of reports it as a processing error.
    py::object answer = json ? core::interp::json_loads_within(text, core::answers::kStatusParse)
                             : core::interp::literal_eval_within(text, core::answers::kStatusParse);
    // A parsed value that has no "status" key, or cannot be indexed, throws here and is caught the
    // same way.
    py::object status = answer[py::str("status")];
    if (status.equal(py::str("none"))) return py::str("none");
    // The value goes through py::str, so a numeric hash comes back as its text.
    if (status.equal(py::str("success"))) return py::str(answer[py::str("hash")]);
    // Any other status, such as "fail", gives False, which request_hash turns into an empty
    // optional without a message of its own.
    return py::bool_(false);
}

// One hash request: the hash (possibly the empty text, or "none"), or
// nothing once a failure is reported. `shown` is the URL as messages name it.
std::optional<std::string> request_hash(const std::string& url, const std::string& shown, bool json_answer,
                                        py::handle auth_data, py::handle headers, py::handle proxies,
                                        py::handle log, bool debug) {
    // Stays empty unless the answer yields text, so a refused request, a False answer and a
    // processing failure all return nullopt.
    std::optional<std::string> hash;
    auto error = core::failure_of([&] {
        // The answer is read up to kStatusBytes, and the request is bounded by api_timeout().
        auto resp = api_request("POST", url, auth_data, headers, proxies, py::none(), api_timeout(),
                                core::answers::kStatusBytes);
        if (debug) core::log_msg(log, "debug", "api", core::fmt(kRequestData, {shown, resp.repr()}));
        // A non-success answer is logged and leaves hash unset; this return only leaves the
        // lambda.
        if (!resp.success()) {
            core::log_msg(log, "error", "api", core::fmt(kReceiveFailed, {shown, resp.repr()}));
            return;
        }
        // Nested, so that a parse or lookup failure is reported with kProcessFailed and the URL,
        // apart from transport errors, which the outer failure_of catches.
        auto processing = core::failure_of([&] {
            py::object answer = read_hash(core::utf8(core::http::response_text(resp)), json_answer);
            // Only a text result becomes the hash. An empty "hash" value gives the empty string,
            // which synchronize_item treats as no hash.
            if (PyUnicode_Check(answer.ptr())) hash = core::utf8(answer);
        });
        if (processing) {
            core::log_msg(log, "error", "api", core::fmt(kProcessFailed, {shown, *processing}));
            hash.reset();
        }
    });
    // Errors of the request itself go through log_receive_error and give nullopt, whatever hash
    // was read.
    if (error) {
        log_receive_error(log, shown, *error);
        return std::nullopt;
    }
    return hash;
}

}  // namespace

py::object axo_oa_nginx_get_hash(py::handle url, py::handle auth_data, py::handle headers, py::handle proxies,
                                 py::handle log, py::handle debug) {
    // A falsy url (None, empty text or empty bytes) sends nothing and returns None.
    if (!core::truth(url)) return py::none();
    const std::string shown = core::str_of(url);
    std::string url_text;
    // When url_from cannot make a URL of the handle, the error is logged and False returned before
    // any request.
    if (auto error = core::failure_of([&] { url_text = core::http::url_from(url); })) {
        log_receive_error(log, shown, *error);
        return py::bool_(false);
    }
    // A URL handed as bytes has always had its answer read as a literal.
    const bool json = PyUnicode_Check(url.ptr()) && hash_answer_is_json(url_text);
    auto hash = request_hash(url_text, shown, json, auth_data, headers, proxies, log, core::truth(debug));
    // Failure and non-text answers become False. Otherwise the hash is returned as Python text,
    // possibly "" or "none".
    if (!hash) return py::bool_(false);
    return core::pystr(*hash);
}

SyncResult synchronize_item(const ItemPlan& plan, const ItemTargets& targets, const std::string& last_hash,
                            const std::string& held_hash, const ApiCredentials& credentials, py::handle log,
                            bool debug) {
    // Stays NoHash with an empty hash when the hash request yields nothing.
    SyncResult result{Synced::NoHash, ""};
    auto error = core::failure_of([&] {
        // A copy for this call: the caller's map is shared with other threads.
        auto hdrs = py::reinterpret_steal<py::dict>(PyObject_CallOneArg(
            reinterpret_cast<PyObject*>(&PyDict_Type), credentials.headers.ptr()));
        if (!hdrs) throw py::error_already_set();
        py::object auth_data;
        if (plan.key_as_json) {
            py::dict body;
            body["key"] = credentials.key;
            auth_data = py::str(core::interp::json_dumps(body));
            hdrs["Content-type"] = "application/json";
        } else {
            py::dict form;
            form["key"] = credentials.key;
            auth_data = form;
        }
        // The plan's hash URL also serves as the name used in messages.
        auto hash = request_hash(plan.hash_url, plan.hash_url, plan.hash_answer_json, auth_data, hdrs,
                                 credentials.api_proxy, log, debug);
        // An empty hash counts as no hash: the result stays NoHash with an empty hash, and nothing
        // is downloaded.
        if (!hash || hash->empty()) return;
        result.hash = *hash;
        // An empty last_hash means none is kept and never matches. Example: last_hash "abc" and an
        // answer of "abc" give Unchanged with hash "abc" and no download.
        if (!last_hash.empty() && *hash == last_hash) {
            result.outcome = Synced::Unchanged;
            return;
        }
        // Checked after last_hash, so when both equal the answer the outcome is Unchanged.
        if (!held_hash.empty() && *hash == held_hash) {
            result.outcome = Synced::Held;
            return;
        }
        // The download reuses the same key body, header copy and proxies as the hash request.
        switch (download_item(plan, targets, ItemAccess{auth_data, hdrs, credentials.api_proxy}, log)) {
            case Downloaded::Installed: result.outcome = Synced::Installed; break;
            case Downloaded::NothingToInstall: result.outcome = Synced::NothingToInstall; break;
            case Downloaded::Failed: result.outcome = Synced::Failed; break;
        }
    });
    // A throw anywhere in the lambda (the header copy, the JSON dump, the download) discards the
    // partial result. The call then returns NoHash with an empty hash, even if a hash was already
    // read.
    if (error) {
        core::log_msg(log, "error", "api", core::fmt(kProcessingFailed, {*error}));
        return {Synced::NoHash, ""};
    }
    return result;
}

py::object axo_oa_nginx_processing(py::handle last_hash, py::handle fname, py::handle fdir, py::handle url,
                                   py::handle key, py::handle headers, py::handle api_proxy, py::handle log,
                                   py::handle debug) {
    // Stays NoHash when handed_item or a conversion throws.
    SyncResult result{Synced::NoHash, ""};
    auto error = core::failure_of([&] {
        HandedItem item = handed_item(core::utf8(url), fname, fdir);
        // A last_hash that is not text, such as None or False, counts as nothing kept, so any
        // received hash leads to a download.
        std::string kept = PyUnicode_Check(last_hash.ptr()) ? core::utf8(last_hash) : std::string();
        result = synchronize_item(item.plan, item.targets, kept, "", ApiCredentials{key, headers, api_proxy}, log,
                                  core::truth(debug));
    });
    if (error) {
        core::log_msg(log, "error", "api", core::fmt(kProcessingFailed, {*error}));
        return py::bool_(false);
    }
    switch (result.outcome) {
        case Synced::NoHash:
        // Held cannot arise here because held_hash is passed empty; NoHash gives False.
        case Synced::Held: return py::bool_(false);
        // An empty text tells the caller to keep its previous hash and try the item again later.
        case Synced::Failed: return py::str("");
        case Synced::Unchanged:
        case Synced::Installed:
        case Synced::NothingToInstall: break;
    }
    // Unchanged hands back the same hash again; Installed and NothingToInstall hand back the hash
    // just received.
    return core::pystr(result.hash);
}

}  // namespace orv::exchange
