#include "orv_core/management/geoip.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orv_core/core/bounds/answer_limits.hpp"
#include "orv_core/core/bounds/json_check.hpp"
#include "orv_core/core/http/session.hpp"
#include "orv_core/core/interp/bounded_parse.hpp"
#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/interp/shortened_repr.hpp"
#include "orv_core/core/server/admission.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/state/message_rate.hpp"
#include "orv_core/core/text/text.hpp"
#include "orv_core/management/address_class.hpp"
#include "orv_core/management/admission.hpp"
#include "orv_core/management/geo_service.hpp"
#include "orv_core/management/geoip_cache.hpp"

namespace orv::management {

namespace {

constexpr std::string_view kCacheReadFailed = "An error occurred while processing GeoIP data from memcached: {}";
constexpr std::string_view kServiceRefused = "An error occurred while processing the data from GeoIP server for {}: {}";
constexpr std::string_view kCacheWriteFailed = "An error occurred while storing GeoIP data in memcached: {} (data: {})";
constexpr std::string_view kLookupFailed = "An error occurred while processing JSON data from GeoIP server for IP {}: {}";

// The members of the service's answer that a record keeps.
constexpr std::array<std::string_view, 6> kGeoipExtractList = {"cc", "mobile", "proxy", "hosting", "crawler",
                                                               "status"};

bool kept_member(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    std::string text = core::utf8(name);
    for (auto kept : kGeoipExtractList)
        if (text == kept) return true;
    return false;
}

// str.strip() of the address.
std::string stripped(py::handle ip) {
    if (!PyUnicode_Check(ip.ptr()))
        throw py::attribute_error(core::py_errors::no_attribute(ip, "strip"));
    return core::strip_ws(core::utf8(ip));
}

// The record kept from the service's answer, in the answer's order.
py::dict extract_record(py::handle answer) {
    if (!PyDict_Check(answer.ptr()))
        throw py::attribute_error(core::py_errors::no_attribute(answer, "items"));
    py::dict record;
    for (auto item : py::reinterpret_borrow<py::dict>(answer))
        if (kept_member(item.first)) record[item.first] = item.second;
    return record;
}

// An answer longer than the look-up's share holds is counted in the share
// of the connection the look-up serves, with its text and its parse, before
// either is made: NoRoom when the server's budget cannot hold them.
void count_answer(std::string_view body) {
    if (body.size() <= kAnswerInLookupShare) return;
    const size_t cost = body.size() + core::utf8_text_cost(body) + core::json_parse_cost(body);
    std::shared_ptr<core::ByteShare> share = core::connection_share();
    if (!share->add_work(cost)) throw core::NoRoom("the GeoIP answer", share->budget());
}

class Lookup {
public:
    Lookup(py::handle ip, py::handle geo_token, py::handle log,
           std::shared_ptr<core::http::Cancellation> given_up)
        : ip_(ip), log_(log), token_(register_token(geo_token)), given_up_(std::move(given_up)) {}

    py::object run(py::handle geo_token, py::handle sys_proxy, py::handle headers) {
        address_ = stripped(ip_);
        const core::Settings& settings = core::settings();
        GeoipCache cache(settings.memcached_host, settings.memcached_port);
        if (is_not_public(*address_)) return py::str("NOT PUBLIC");

        if (gone()) return py::bool_(false);
        const std::string key = "geoip_" + *address_;
        if (auto hit = read_cache(cache, key)) return *hit;

        if (gone()) return py::bool_(false);
        std::string url = core::geoip_api_uri() + std::string(kTokenParameter) + token_text(geo_token) +
                          "&ip=" + core::http::quote(*address_, ":");
        core::http::Response result;
        try {
            result = geo_request(url, sys_proxy, headers, core::answers::kGeoipBytes, given_up_);
        } catch (const core::http::Error& e) {
            if (e.kind == core::http::ErrorKind::Cancelled) return py::bool_(false);
            throw;
        }
        if (!result.success()) {
            error("geo", kServiceRefused, core::fmt(kServiceRefused, {hide(*address_), result.repr()}));
            return py::bool_(false);
        }
        count_answer(result.body);
        py::dict data = extract_record(response_json(result, core::answers::kGeoipParse));
        if (!is_success_record(data) || !py::bool_(data[py::str("cc")])) return py::bool_(false);
        write_cache(cache, key, data);
        return std::move(data);
    }

    // The final handler: a read time-out passes silently; any other failure
    // is logged under "network" or "geo" by the category rule.
    void failed(const std::string& text) {
        if (text.find("Read timed out") != std::string::npos) return;
        std::string shown = address_ ? core::shortened(*address_) : core::shortened_str(ip_);  // as the peer sent it
        // The error's text quotes the request's URL, the address in it.
        error(core::http::error_category(text, "geo"), kLookupFailed,
              core::fmt(kLookupFailed, {hide(shown), hide(core::shortened(text))}));
    }

private:
    py::handle ip_, log_;
    std::string token_;
    std::shared_ptr<core::http::Cancellation> given_up_;
    std::optional<std::string> address_;  // the stripped address, once known

    // Its client has been answered without it: nothing more is asked for it.
    bool gone() const { return given_up_ && given_up_->cancelled(); }

    // Every value put into a message passes this: an HTTP error's text quotes
    // the request URL, and with it the token.
    std::string hide(const std::string& text) const { return redact(text, token_); }

    // A failure line of the request (bounded by its server's rates when the
    // look-up runs for a GeoIP request).
    void error(std::string_view category, std::string_view kind, const std::string& text) {
        core::log_client_failure(log_, "error", category, kind, [&] { return text; });
    }

    // A success record stored under `key`, or nothing (a miss, an entry that
    // is not a success record, or a failure, which is logged: a value too
    // long for a record, or holding more than a record does, among them,
    // left unparsed).
    std::optional<py::object> read_cache(GeoipCache& cache, const std::string& key) {
        std::optional<py::object> hit;
        core::guarded(
            [&] {
                std::optional<std::string> memout;
                {
                    py::gil_scoped_release nogil;
                    memout = cache.get(key);
                }
                if (!memout || memout->empty()) return;
                PyObject* text =
                    PyUnicode_DecodeUTF8(memout->data(), static_cast<Py_ssize_t>(memout->size()), "ignore");
                if (!text) throw py::error_already_set();
                py::object value = core::interp::literal_eval_within(py::reinterpret_steal<py::str>(text),
                                                                     kCachedRecordParse, "the cached value");
                if (is_success_record(value)) hit = std::move(value);
            },
            [&](const std::string& text) { error("geo", kCacheReadFailed, core::fmt(kCacheReadFailed, {hide(text)})); });
        return hit;
    }

    // A record that cannot be stored is still the look-up's result.
    void write_cache(GeoipCache& cache, const std::string& key, const py::dict& data) {
        std::string value = core::str_of(data);
        core::guarded(
            [&] {
                py::gil_scoped_release nogil;
                cache.set(key, value, kGeoipCacheExpiry);
            },
            [&](const std::string& text) {
                error("geo", kCacheWriteFailed,
                      core::fmt(kCacheWriteFailed, {hide(text), hide(core::shortened(value))}));
            });
    }
};

}  // namespace

py::object get_geoip(py::handle ip, py::handle geo_token, py::handle sys_proxy, py::handle headers,
                     py::handle log) {
    return get_geoip(ip, geo_token, sys_proxy, headers, log, nullptr);
}

py::object get_geoip(py::handle ip, py::handle geo_token, py::handle sys_proxy, py::handle headers,
                     py::handle log, const std::shared_ptr<core::http::Cancellation>& given_up) {
    Lookup lookup(ip, geo_token, log, given_up);
    py::object result = py::bool_(false);
    core::guarded([&] { result = lookup.run(geo_token, sys_proxy, headers); },
                  [&](const std::string& error) { lookup.failed(error); });
    return result;
}

}  // namespace orv::management
