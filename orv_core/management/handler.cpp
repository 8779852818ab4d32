#include "orv_core/management/handler.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orv_core/core/bounds/byte_budget.hpp"
#include "orv_core/core/bounds/json_check.hpp"
#include "orv_core/core/bounds/protocol.hpp"
#include "orv_core/core/bounds/request_buffer.hpp"
#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/interp/shortened_repr.hpp"
#include "orv_core/core/server/connection.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/state/message_rate.hpp"
#include "orv_core/management/admission.hpp"
#include "orv_core/management/geoip_request.hpp"
#include "orv_core/management/nginx_command.hpp"

namespace orv::management {

namespace {

using core::guarded;

constexpr std::string_view kEmptyData = "MGMT: an empty data was received from Quelvar WAF";
constexpr std::string_view kNotJson = "MGMT: an error occurred while processing request: data not in JSON format: {}";
constexpr std::string_view kParseFailed = "MGMT: an error occurred while reading data in JSON format: {}";
constexpr std::string_view kReceiveFailed = "MGMT: an error occurred while receiving the request from Quelvar WAF: {}";
constexpr std::string_view kOuterReceiveFailed = "MGMT: an error occurred while receiving request from Quelvar WAF: {}";
constexpr std::string_view kUnknownCommand = "MGMT: an error occurred while processing data: unknown command ({})";

// What a failure message takes while it is built and logged: the peer's
// text in it is at most a thousand characters.
constexpr size_t kFailureMessageCost = 16 << 10;

class Connection {
public:
    // Reads the server's values first, unguarded: a server without them ends
    // the handling before anything is received.
    explicit Connection(py::object self)
        : server_(self.attr("server")), conn_(server_, self.attr("request")), share_(connection_share()),
          limits_(read_limits(server_, share_)) {
        geo_.log = server_.attr("log");
        geo_.geo_token = server_.attr("geo_token");
        geo_.sys_proxy = server_.attr("sys_proxy");
        geo_.headers = server_.attr("headers");
        geo_.share = share_;
        geo_.server = server_;
    }

    void handle() {
        // Every failure line of the request is bounded by the server's rates.
        core::ServingClient serving(server_);
        py::object jdata;
        if (!receive(jdata)) return;
        guarded([&] { dispatch(jdata); },
                [&](const std::string& error) { failure("error", kProcessingFailed, error); });
    }

private:
    py::object server_;
    core::ClientConnection conn_;
    std::shared_ptr<core::ByteShare> share_;
    core::ReadLimits limits_;
    GeoContext geo_;

    // The management socket's own request bound; the server's `timeout`
    // bounds the whole request (not each wait), so that a client sending a
    // byte now and then cannot hold its connection for longer. The request's
    // buffer grows only within the connection's share.
    static core::ReadLimits read_limits(py::handle server, const std::shared_ptr<core::ByteShare>& share) {
        core::ReadLimits limits = core::server_read_limits(server);
        limits.max_bytes = static_cast<size_t>(std::max(0LL, core::settings().mgmt_max_request_bytes));
        limits.total_seconds = limits.idle_seconds;
        limits.idle_seconds = std::nullopt;
        limits.before_growing = [share](size_t capacity) { core::cover_request(*share, capacity, 0); };
        return limits;
    }

    // A failure that a client causes on its connection, within the rate of
    // its kind; `text()` fills the template when the message is written.
    void failure(const char* level, std::string_view tmpl, const std::function<std::string()>& text) {
        core::log_connection_failure(server_, geo_.log, level, "mgmt", tmpl, text);
    }
    void failure(const char* level, std::string_view tmpl, const std::string& value) {
        failure(level, tmpl, [&] { return core::fmt(tmpl, {value}); });
    }

    // The reply is written whole within the server's `timeout`.
    void send(std::string_view data) { conn_.send_all(data, std::nullopt, limits_.total_seconds); }
    // The default reply, built for this connection.
    void send_default_reply() { send(core::kDynErrResponse); }
    void send_default_reply_quietly() {
        guarded([&] { send_default_reply(); }, [](const std::string&) {});
    }

    // Receives, decodes, tests and parses the request; false when the
    // connection has been answered already.
    bool receive(py::object& jdata) {
        bool parsed = false;
        guarded(
            [&] {
                guarded([&] { parsed = receive_unguarded(jdata); },
                        [&](const std::string& error) {
                            parsed = false;
                            failure("error", kReceiveFailed, error);
                            send_default_reply_quietly();
                        });
            },
            [&](const std::string& error) {
                parsed = false;
                failure("warn", kOuterReceiveFailed, error);
                send_default_reply_quietly();
            });
        return parsed;
    }

    // Received with the analysis server's framing, within the management
    // socket's bounds: its request bound, its whole-request time limit and
    // the connection's share, which also has to hold the decoded text and
    // the parse; an unfinished text that ends with "}" is judged after the
    // settle wait, and the connection is woken when the server closes.
    bool receive_unguarded(py::object& jdata) {
        core::RequestBuffer data = conn_.read_request_buffer(limits_);
        core::ReceivedText received;
        {
            py::gil_scoped_release nogil;
            received = core::check_received_text(data.view());
        }
        const bool json = received.json;
        // The text, and the parse with a message about it, are counted
        // before either is made.
        core::cover_request(*share_, data.capacity(),
                            received.decode_cost + (json ? received.parse_cost + kFailureMessageCost : 0));
        py::str text = core::decode_utf8(data.view());
        if (data.empty()) {
            failure("info", kEmptyData, [] { return std::string(kEmptyData); });
            send_default_reply();
            return false;
        }
        if (!json) {
            failure("warn", kNotJson, [&] { return core::fmt(kNotJson, {core::shortened(text)}); });
            send_default_reply();
            return false;
        }
        bool parsed = false;
        guarded(
            [&] {
                jdata = core::interp::json_loads_fn(text);
                parsed = true;
            },
            [&](const std::string& error) {
                failure("error", kParseFailed, error);
                send_default_reply();
            });
        return parsed;
    }

    void dispatch(const py::object& jdata) {
        // The dispatch reads the member names; a value without them (an array
        // of objects passes the JSON test) fails here.
        if (!PyDict_Check(jdata.ptr()))
            throw py::attribute_error(core::py_errors::no_attribute(jdata, "keys"));
        py::dict request = py::reinterpret_borrow<py::dict>(jdata);
        if (request.contains("command")) {
            handle_command(request, server_, geo_.log);
        } else if (request.contains("geoip")) {
            handle_geoip_request(request, [this](std::string_view reply) { send(reply); }, geo_);
        } else {
            failure("error", kUnknownCommand,
                    [&] { return core::fmt(kUnknownCommand, {core::shortened_repr(request)}); });
            send_default_reply();
        }
    }
};

}  // namespace

void handle(py::object self) { Connection(std::move(self)).handle(); }

}  // namespace orv::management
