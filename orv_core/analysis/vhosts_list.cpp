/*
 * Fetches the ML virtual-host list from the firewall API and puts it into a fixed order.
 * get_vhosts_list builds one POST request, with the key as form data, and then calls attempt until
 * one returns a value, sleeping between tries. attempt sends the request and checks the transport,
 * the HTTP status and the answer's "status" field. It then parses "vhosts_list", drops empty and
 * repeated entries and passes the rest to vhosts_list_processing, which strips, sorts,
 * IDNA-encodes and groups them. Failures inside attempt are logged and lead to a retry rather than
 * an exception.
 */
#include "orv_core/analysis/vhosts_list.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "orv_core/analysis/request_state.hpp"
#include "orv_core/analysis/zone_items.hpp"
#include "orv_core/core/bounds/answer_limits.hpp"
#include "orv_core/core/host/host_names.hpp"
#include "orv_core/core/http/session.hpp"
#include "orv_core/core/interp/bounded_parse.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/settings/clock.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/text/text.hpp"

namespace orv::analysis {

namespace {

// Pause between failed attempts; the number of attempts has no limit.
constexpr double kRetrySeconds = 5;
constexpr double kApiTimeout = 30;

// substr clamps to the string's length, so a prefix longer than s compares unequal and gives
// false.
bool starts_with(std::u32string_view s, std::u32string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// The firewall API's proxy map: "http" and "https" keys, each a URL or None.
core::http::ProxyMap proxy_map(py::handle api_proxy) {
    core::http::ProxyMap out;
    // None means no proxy, and a scheme that is missing or None stays unset in the map.
    if (api_proxy.is_none()) return out;
    if (!PyDict_Check(api_proxy.ptr())) throw py::type_error("api_proxy must be a dict");
    py::dict d = py::reinterpret_borrow<py::dict>(api_proxy);
    for (const char* scheme : {"http", "https"}) {
        if (!d.contains(scheme)) continue;
        py::object v = d[scheme];
        if (v.is_none()) continue;
        (std::string(scheme) == "http" ? out.http : out.https) = core::utf8(v);
    }
    return out;
}

// Keys and values become their text forms through str_of, in the dict's iteration order. None adds
// no headers.
core::http::Pairs header_pairs(py::handle headers) {
    core::http::Pairs out;
    if (headers.is_none()) return out;
    if (!PyDict_Check(headers.ptr())) throw py::type_error("headers must be a dict");
    for (auto item : py::reinterpret_borrow<py::dict>(headers))
        out.emplace_back(core::str_of(item.first), core::str_of(item.second));
    return out;
}

// What one attempt gives: a list (or the answer's empty value) to return, or
// nothing to retry.
std::optional<py::object> attempt(py::handle mlvh_list_prev, const std::string& url,
                                  const core::http::Request& req, py::handle log, bool debug) {
    // A new Session is made for every attempt and released when the try block ends.
    core::http::Response resp;
    try {
        core::http::Session session;
        resp = session.request(req);
    } catch (std::exception& e) {
        // error_category derives the log category from the error text and "api".
        std::string err = error_text(e);
        core::log_msg(log, "error", core::http::error_category(err, "api"),
                      core::fmt("An error occurred while receiving Quelvar AI virtual hosts list: {}",
                                {err}));
        return std::nullopt;
    }
    // A non-success response also leads to a retry, and its repr goes to the log.
    if (!resp.success()) {
        core::log_msg(log, "error", "api",
                      core::fmt("An error occurred while receiving data from {}: {}", {url, resp.repr()}));
        return std::nullopt;
    }

    std::optional<py::object> result;
    guarded(
        [&] {
            // Invalid UTF-8 in the body is decoded with replacement characters, so decoding cannot
            // fail; the parse is bounded by kVhostsParse.
            py::object answer = core::interp::literal_eval_within(
                py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
                    resp.body.data(), static_cast<Py_ssize_t>(resp.body.size()), "replace")),
                core::answers::kVhostsParse);
            py::str status("status");
            // An answer that is empty, lacks "status" or whose status is not exactly "success" is
            // logged in shortened form. result stays empty, so the request is retried.
            if (!truth(answer) || !answer.contains(status) ||
                !py::object(answer[status]).equal(py::str("success"))) {
                core::log_msg(log, "error", "api",
                              core::fmt("An error occurred while receiving data from {}: {}",
                                        {url, core::shortened(core::str_of(answer))}));
                return;
            }
            py::object vhosts =
                core::interp::literal_eval_within(answer[py::str("vhosts_list")], core::answers::kVhostsParse);
            // An empty value stops the retries. It is returned as parsed, without comparing it to
            // the previous list.
            if (!truth(vhosts)) {
                core::log_msg(log, "warn", "ml", "An empty list of Quelvar AI virtual hosts is received");
                result = vhosts;
                return;
            }
            // Empty entries and exact duplicates go; the answer's order does not matter.
            py::list received;
            py::set seen;
            // Each entry must be hashable to go into the set. An unhashable entry raises inside
            // the guard, is logged, and the attempt is retried.
            for (py::handle v : vhosts) {
                if (!truth(v) || seen.contains(v)) continue;
                seen.add(v);
                received.append(v);
            }
            py::list mlvh_list = vhosts_list_processing(received, log);
            // Only a change against mlvh_list_prev is logged at info. The same list as before
            // gives one debug line, or nothing when debug is off.
            if (mlvh_list.not_equal(mlvh_list_prev)) {
                // What was received, shown whole: the answer's bound bounds it.
                py::object text = py::str(", ").attr("join")(mlvh_list);
                core::log_msg(log, "info", "ml",
                              core::fmt("The list of Quelvar AI virtual hosts received from Quelvar "
                                        "WAF API: {}",
                                        {core::utf8(text)}),
                              core::answers::kVhostsBytes);
            } else if (debug) {
                core::log_msg(log, "debug", "ml", "The list of Quelvar AI virtual hosts has not been changed");
            }
            // The processed list is returned whether or not it changed.
            result = mlvh_list;
        },
        [&](const std::string& err) {
            core::log_msg(log, "error", "api",
                          core::fmt("An error occurred while receiving data from {}: {}", {url, err}));
        });
    return result;
}

}  // namespace

py::list vhosts_list_processing(py::handle vhosts_list, py::handle log) {
    py::list current;
    // Each stage replaces current only when it completes, so an error returns the list of the last
    // completed stage. For example, a failure during IDNA encoding returns the sorted, stripped
    // list.
    auto error = core::failure_of([&] {
        for (py::handle v : vhosts_list)
            if (truth(v)) current.append(v);
        py::list trimmed;
        // strip is called on every entry, so an entry without a strip method ends processing here
        // with the filtered list.
        for (py::handle v : current) trimmed.append(v.attr("strip")());
        current = trimmed;

        std::vector<std::u32string> entries;
        for (py::handle v : current) entries.push_back(core::to_u32(core::utf8(v)));
        std::sort(entries.begin(), entries.end());
        // Entries are sorted by code point and then stably by descending length, so entries of
        // equal length stay in code-point order. For example, ["b.io", "a.io", "abc.io"] becomes
        // ["abc.io", "a.io", "b.io"].
        std::stable_sort(entries.begin(), entries.end(),
                         [](const std::u32string& a, const std::u32string& b) { return a.size() > b.size(); });
        py::list ordered;
        for (const auto& e : entries) ordered.append(core::pystr(core::to_utf8(e)));
        current = ordered;

        py::list vh_l, dot_l, sub_l, all_l;
        for (const auto& e : entries) {
            py::str entry = core::pystr(core::to_utf8(e));
            // The "." test comes first, so "." and ".x" entries go to dot_l. Plain names, ".x" and
            // "*.x" entries are IDNA-normalized, while a lone "*" is kept as it is; each group
            // keeps the length order.
            if (starts_with(e, U"."))
                dot_l.append(core::idna_vhost_list_normalization(entry, log));
            else if (starts_with(e, U"*."))
                sub_l.append(core::idna_vhost_list_normalization(entry, log));
            else if (e == U"*")
                all_l.append(entry);
            else
                vh_l.append(core::idna_vhost_list_normalization(entry, log));
        }
        py::list out;
        for (py::list* group : {&vh_l, &dot_l, &sub_l, &all_l})
            for (py::handle v : *group) out.append(v);
        current = out;
    });
    // The error is logged and not raised, so the caller always receives a list.
    if (error)
        core::log_msg(log, "error", "openapi",
                      core::fmt("An error occurred while processing OpenAPI vhosts list: {}", {*error}));
    return current;
}

py::object get_vhosts_list(py::handle mlvh_list_prev, py::handle url, py::handle key,
                           py::handle api_proxy, py::handle headers, py::handle log,
                           py::handle debug) {
    // A falsy url such as None or an empty text returns an empty list at once, with no attempt and
    // no retry.
    if (!truth(url)) {
        // No endpoint, no request: the service then runs without models.
        core::log_msg(log, "error", "api",
                      "An error occurred while receiving Quelvar AI virtual hosts list: no URL");
        return py::list();
    }
    // Arguments of the wrong type fail at once with the interpreter's type
    // error; retrying could not mend them.
    std::string url_text = core::utf8(url);
    core::http::Request req;
    req.method = "POST";
    req.url = url_text;
    // The key is sent as form data; headers come only from the caller's dict.
    req.form = core::http::Pairs{{"key", core::utf8(key)}};
    req.headers = header_pairs(headers);
    req.proxies = proxy_map(api_proxy);
    // The connect and read timeouts are both kApiTimeout; the total timeout comes from settings.
    req.timeout = {kApiTimeout, kApiTimeout, core::settings().api_total_timeout};
    req.verify = true;
    // The same bound limits the answer body and, later, the logged list text.
    req.max_answer_bytes = core::answers::kVhostsBytes;
    bool dbg = truth(debug);

    // The loop returns on the first attempt that yields a value and otherwise goes on until a
    // signal handler raises.
    while (true) {
        if (auto result = attempt(mlvh_list_prev, url_text, req, log, dbg)) return *result;
        core::sleep_for(kRetrySeconds);
        // Pending signals are checked after each sleep, so an interpreter signal handler's
        // exception stops the retries and is thrown on as error_already_set.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

}  // namespace orv::analysis
