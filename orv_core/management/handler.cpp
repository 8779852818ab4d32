#include "orv_core/management/handler.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orv_core/core/byte_budget.hpp"
#include "orv_core/core/connection.hpp"
#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/json_check.hpp"
#include "orv_core/core/log.hpp"
#include "orv_core/core/protocol.hpp"
#include "orv_core/core/request_buffer.hpp"
#include "orv_core/core/settings.hpp"
#include "orv_core/management/admission.hpp"
#include "orv_core/management/geoip_request.hpp"
#include "orv_core/management/nginx_command.hpp"

namespace orv::management {

namespace {

using core::guarded;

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
    }

    void handle() {
        py::object jdata;
        if (!receive(jdata)) return;
        guarded([&] { dispatch(jdata); },
                [&](const std::string& error) {
                    msg("error", core::fmt("MGMT: an error occurred while processing data: {}", {error}));
                });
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

    void msg(const char* level, const std::string& text) { core::log_msg(geo_.log, level, "mgmt", text); }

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
                            msg("error",
                                core::fmt("MGMT: an error occurred while receiving the request from Quelvar WAF: {}",
                                          {error}));
                            send_default_reply_quietly();
                        });
            },
            [&](const std::string& error) {
                parsed = false;
                msg("warn", core::fmt("MGMT: an error occurred while receiving request from Quelvar WAF: {}", {error}));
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
        const size_t text_cost = core::utf8_text_cost(data.view());
        core::cover_request(*share_, data.capacity(), text_cost);
        py::str text = core::decode_utf8(data.view());
        if (data.empty()) {
            msg("info", "MGMT: an empty data was received from Quelvar WAF");
            send_default_reply();
            return false;
        }
        bool json;
        {
            py::gil_scoped_release nogil;
            json = core::is_json(data.view());
        }
        if (!json) {
            msg("warn", core::fmt("MGMT: an error occurred while processing request: data not in JSON format: {}",
                                  {core::shortened(text)}));
            send_default_reply();
            return false;
        }
        core::cover_request(*share_, data.capacity(), text_cost + core::json_parse_cost(data.view()));
        bool parsed = false;
        guarded(
            [&] {
                jdata = core::interp::json_loads_fn(text);
                parsed = true;
            },
            [&](const std::string& error) {
                msg("error", core::fmt("MGMT: an error occurred while reading data in JSON format: {}", {error}));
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
            msg("error", core::fmt("MGMT: an error occurred while processing data: unknown command ({})",
                                   {core::shortened(py::str(request))}));
            send_default_reply();
        }
    }
};

}  // namespace

void handle(py::object self) { Connection(std::move(self)).handle(); }

}  // namespace orv::management
