#include "orv_core/management/geoip_request.hpp"

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "orv_core/core/bounds/protocol.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/interp/shortened_repr.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/settings/time_limit.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/state/message_rate.hpp"
#include "orv_core/core/text/text.hpp"
#include "orv_core/management/admission.hpp"
#include "orv_core/management/geo_service.hpp"
#include "orv_core/management/geoip.hpp"
#include "orv_core/management/handler.hpp"

namespace orv::management {

namespace {

using core::guarded;

// Runs get_geoip in a thread of its own and waits for it at most
// orv_geoip_resp_timeout seconds (scaled by wait_scale); nothing when the
// look-up has not returned by then. An error that the look-up lets through
// is raised here, and so is NoRoom when the server's memory cannot hold one
// more look-up.
//
// The look-up thread owns copies of everything it uses, so one that outlives
// its limit touches nothing of the connection's; its result is dropped with
// the last reference to the shared promise. It holds the connection's share
// until it ends, so that look-ups count against the server's memory as long
// as they run, and serves it, so that a long answer is counted in it. A
// look-up whose limit passed is given up: its request to the service ends at
// once and it asks nothing more, so that its share goes back as its client
// gets its reply, not seconds later when an unreachable or silent service
// would have let it end. It is an interpreter thread (not a daemon), so that
// the interpreter's shutdown waits for it instead of stopping it inside
// native code.
std::optional<py::object> timed_lookup(const py::object& ip, const GeoContext& ctx) {
    if (!ctx.share->add_work(kLookupShare)) throw NoRoom("a GeoIP look-up", ctx.share->budget());
    auto done = std::make_shared<std::promise<py::object>>();
    std::future<py::object> result = done->get_future();
    auto given_up = std::make_shared<core::http::Cancellation>();
    py::cpp_function target([done, ip, ctx, given_up]() {
        core::ServingClient serving(ctx.server);  // its failure lines are the request's
        try {
            core::ServingShare serving(ctx.share);
            done->set_value(get_geoip(ip, ctx.geo_token, ctx.sys_proxy, ctx.headers, ctx.log, given_up));
        } catch (const std::exception&) {  // py::error_already_set included
            done->set_exception(std::current_exception());
        }
    });
    core::interp::threading_thread(py::arg("target") = target, py::arg("name") = "geoip-lookup",
                                   py::arg("daemon") = false)
        .attr("start")();

    const auto limit = core::time_limit_duration(core::kOrvGeoipRespTimeout * core::settings().wait_scale);
    std::future_status status;
    {
        py::gil_scoped_release nogil;
        status = result.wait_for(limit);
    }
    if (status != std::future_status::ready) {
        given_up->cancel();
        return std::nullopt;
    }
    return result.get();
}

class GeoipRequest {
public:
    GeoipRequest(const py::dict& jdata, const GeoContext& ctx) : jdata_(jdata), ctx_(ctx) {}

    void handle(const std::function<void(std::string_view)>& send) {
        py::object ip = jdata_[py::str("geoip")];
        ip_ = core::shortened_str(ip);  // as the peer sent it, within a message's bound
        request_id_ = request_id();
        rid_ = core::shortened(request_id_);
        const bool with_id = !request_id_.empty();
        info(with_id ? core::fmt("GeoIP request for {} received from Quelvar WAF (ID: {})", {ip_, rid_})
                     : core::fmt("GeoIP request for {} received from Quelvar WAF", {ip_}));

        py::dict failure;
        failure["status"] = py::str("fail");
        failure["request_id"] = core::pystr(request_id_);
        std::string ret = core::interp::json_dumps(failure);

        py::object data = py::dict();
        try {
            if (auto found = timed_lookup(ip, ctx_)) {
                data = *found;
            } else {
                constexpr std::string_view kTimedOut = "A timeout occurred while receiving GeoIP data for {}";
                core::log_client_failure(ctx_.log, "warn", "geo", kTimedOut,
                                         [&] { return core::fmt(kTimedOut, {ip_}); });
            }
        } catch (const NoRoom& e) {
            // No look-up could start: the request is answered at once, as one
            // whose look-up found nothing (the firewall reads that reply; it
            // neither waits nor takes the refusal for a broken request).
            core::log_client_failure(ctx_.log, "error", "mgmt", kProcessingFailed,
                                     [&] { return core::fmt(kProcessingFailed, {e.what()}); });
        }

        // Only a success form that is sent is reported as a success.
        std::string country;
        if (is_success_record(data))
            if (auto success = success_form(data, country)) ret = *success;

        if (!country.empty())
            info(with_id ? core::fmt("GeoIP request for {} ({}) has been processed successfully (ID: {})",
                                     {ip_, core::shortened(country), rid_})
                         : core::fmt("GeoIP request for {} ({}) has been processed successfully",
                                     {ip_, core::shortened(country)}));
        else
            info(with_id ? core::fmt("GeoIP request for {} has been processed unsuccessfully (ID: {})",
                                     {ip_, rid_})
                         : core::fmt("GeoIP request for {} has been processed unsuccessfully", {ip_}));
        send(ret);
    }

private:
    const py::dict& jdata_;
    const GeoContext& ctx_;
    std::string ip_, request_id_;
    std::string rid_;  // request_id_ for messages

    void info(const std::string& text) { core::log_msg(ctx_.log, "info", "geo", text); }
    void error(std::string_view kind, const std::function<std::string()>& text) {
        core::log_client_failure(ctx_.log, "error", "geo", kind, text);
    }

    // A text is used as it is, any other value (null included) in its text
    // form; "0" when the member is absent.
    std::string request_id() {
        py::str name("request_id");
        if (!jdata_.contains(name)) return "0";
        py::object value = jdata_[name];
        return PyUnicode_Check(value.ptr()) ? core::utf8(value) : core::str_of(value);
    }

    // The success form of a success record, and its country code for the
    // closing message; nothing (after its message) when the record has no
    // usable country code or cannot be written as JSON.
    std::optional<std::string> success_form(py::object data, std::string& country) {
        std::optional<std::string> form;
        guarded(
            [&] {
                py::str cc("cc");
                if (!py::bool_(data[cc])) return;
                data[py::str("request_id")] = core::pystr(request_id_);
                data[py::str("country")] = data[cc];
                if (PyObject_DelItem(data.ptr(), cc.ptr()) != 0) throw py::error_already_set();
                std::string code = core::str_of(data[py::str("country")]);
                guarded(
                    [&] {
                        form = core::interp::json_dumps(data);
                        country = code;
                    },
                    [&](const std::string& e) {
                        constexpr std::string_view kFailed =
                            "An error occurred while loading GeoIP data into JSON format (data: {}): {}";
                        error(kFailed, [&] { return core::fmt(kFailed, {core::shortened(core::str_of(data)), e}); });
                    });
            },
            [&](const std::string& e) {
                constexpr std::string_view kFailed =
                    "An error occurred while processing GeoIP data in JSON format (data: {}): {}";
                error(kFailed, [&] { return core::fmt(kFailed, {core::shortened(core::str_of(data)), e}); });
            });
        return form;
    }
};

}  // namespace

void handle_geoip_request(const py::dict& jdata, const std::function<void(std::string_view)>& send,
                          const GeoContext& ctx) {
    GeoipRequest(jdata, ctx).handle(send);
}

}  // namespace orv::management
