/*
 * Reads orv.conf's [main] section with a raw ConfigParser: the debug flag, the geo settings
 * written into the core's shared settings, and the ML, API and management listening addresses,
 * each defaulting to loopback ports 5101 to 5103. A socket key that fails to parse is logged and
 * leaves its address as it was; an error outside one key's handling, or a file read that fails,
 * makes the result empty. set_inspection_target then copies a usable API address into the core
 * settings.
 */
#include "orv/service_conf.hpp"

#include "orv/runtime.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/text/secrets.hpp"

namespace orv::service {

namespace {

Address address(const char* host, int port) { return {py::str(host), py::int_(port)}; }

// "host:port": the host before the first ":", the port between the first and
// the second; nothing changes for a text without ":".
void read_socket(py::object parser, const char* key, Address& target) {
    py::object text = parser.attr("get")("main", key);
    if (!text.contains(py::str(":"))) return;
    py::list parts = text.attr("split")(":");
    // int() of the port text; "abc" raises, and the caller's guard logs it.
    py::object port = core::interp::builtins_int(parts[1]);
    target = {parts[0], port};
}

}  // namespace

std::string Address::text() const { return core::str_of(host) + ":" + core::str_of(port); }

std::optional<ServiceConf> read_service_conf(const std::string& orv_conf_file, py::handle log) {
    ServiceConf conf;
    py::object parser = core::interp::configparser_raw_config_parser();
    // read() itself skips a file it cannot open.
    if (core::failure_of([&] { parser.attr("read")(orv_conf_file); })) {
        say(log, "error", "os", "No configuration file orv.conf found");
        return std::nullopt;
    }
    if (py::cast<bool>(parser.attr("has_option")("main", "debug")))
        conf.debug = py::cast<bool>(parser.attr("getboolean")("main", "debug"));
    const std::pair<const char*, std::string core::Settings::*> geo_keys[] = {
        {"geo_host", &core::Settings::geo_host}, {"geo_token", &core::Settings::geo_token}};
    for (const auto& [key, field] : geo_keys)
        if (py::cast<bool>(parser.attr("has_option")("main", key)))
            core::settings().*field = py::cast<std::string>(parser.attr("get")("main", key));
    core::add_known_secret(core::settings().geo_token);

    say(log, "info", "os", "START");
    say(log, "info", "os", "Reading configuration");
    conf.ml = address("127.0.0.1", 5101);
    conf.api = address("127.0.0.1", 5102);
    conf.mgmt = address("127.0.0.1", 5103);
    struct Key {
        const char* name;
        Address& target;
        const char* message;
    };
    // tcp_socket and orv_socket both set the ML address; orv_socket is read later, so it wins when
    // both are present.
    Key keys[] = {
        {"tcp_socket", conf.ml, "An error occurred while processing tcp_socket settings from {}: {}"},
        {"orv_socket", conf.ml, "An error occurred while processing orv_socket settings from {}: {}"},
        {"api_socket", conf.api, "An error occurred while processing api_socket settings from {}: {}"},
        {"mgmt_socket", conf.mgmt, "An error occurred while processing mgmt_socket settings from {}: {}"},
    };
    // Per-key errors are caught inside; outer only sees failures of has_option or of the loop
    // itself, which abandon the whole configuration.
    auto outer = core::failure_of([&] {
        for (auto& k : keys) {
            if (!py::cast<bool>(parser.attr("has_option")("main", k.name))) continue;
            core::guarded([&] { read_socket(parser, k.name, k.target); },
                          [&](const std::string& err) {
                              say(log, "error", "network", core::fmt(k.message, {orv_conf_file, err}));
                          });
        }
    });
    if (outer) {
        say(log, "error", "settings",
            core::fmt("Configuration file {} is not correct: {}:", {orv_conf_file, *outer}));
        return std::nullopt;
    }
    say(log, "info", "os", "Configuration check is complete");
    return conf;
}

void set_inspection_target(const Address& api) {
    // A wildcard listening address is reached on loopback; a port the API
    // firewall cannot listen on leaves the defaults.
    std::string host = core::str_of(api.host);
    if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
    // The port may be any integer orv.conf holds; one beyond the range of
    // long long is as unusable as 70000.
    int overflow = 0;
    long long port = PyLong_AsLongLongAndOverflow(api.port.ptr(), &overflow);
    // A -1 with an error set means the conversion itself failed, as for a non-integer; the pending
    // Python error is rethrown.
    if (port == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Out of range, nothing is changed: port 70000 or 0 keeps the earlier api_host and api_port,
    // host included.
    if (overflow != 0 || port < 1 || port > 65535) return;
    core::settings().api_host = host;
    core::settings().api_port = static_cast<int>(port);
}

}  // namespace orv::service
