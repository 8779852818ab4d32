/*
 * Reads the firewall configuration file into a FirewallConf, retrying every 10 s until the file
 * exists, reads without error and yields a usable key. read_firewall_lines makes two passes over
 * the lines. The first hands each qwaf_api_conf line to the Python get_api_and_proxy for the host,
 * sys and api parts. The second takes the one-value directives for the key and both proxies, so a
 * directive overrides what an api_conf line set. The regexes are built on first use and never
 * freed, so they stay valid during static destruction.
 */
#include "orv/firewall_conf.hpp"

#include "orv/runtime.hpp"
#include "orv_core/core/host/config_line.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/regex/regex.hpp"
#include "orv_core/core/settings/clock.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/text/secrets.hpp"
#include "orv_core/core/text/text.hpp"

#include <utility>

namespace orv::service {

namespace {

const core::Regex& comment() {
    static const core::Regex* r = new core::Regex(R"(^\s*#)");
    return *r;
}

// A one-value directive "name value;": the value, or nothing when the line
// does not have that form.
struct Directive {
    const char* name;
    core::Regex pattern;
    explicit Directive(const char* n) : name(n), pattern(std::string(R"(^\s*)") + n + R"(\s+(\S+);)") {}
};

const Directive& key_directive() {
    static const Directive* d = new Directive("qwaf_license_key");
    return *d;
}
const Directive& sys_proxy_directive() {
    static const Directive* d = new Directive("qwaf_sys_proxy");
    return *d;
}
const Directive& api_proxy_directive() {
    static const Directive* d = new Directive("qwaf_api_proxy");
    return *d;
}
const core::Regex& api_conf_line() {
    static const core::Regex* r = new core::Regex(R"(^\s*qwaf_api_conf.+)");
    return *r;
}

}  // namespace

void read_firewall_lines(const std::vector<std::string>& lines, FirewallConf& conf, py::handle log) {
    py::object get_api_and_proxy = bound("get_api_and_proxy");
    py::object add_url_schema = bound("add_url_schema");
    for (const auto& line : lines) {
        if (comment().match(line)) continue;
        // The cheap substring test spares the regex on most lines.
        if (!core::contains(line, "qwaf_api_conf") || !api_conf_line().match(line)) continue;
        py::str s = core::pystr(line);
        std::pair<const char*, py::object*> parts[] = {
            {"host", &conf.api_uri}, {"sys", &conf.sys_proxy}, {"api", &conf.api_proxy}};
        for (auto& [cur, target] : parts) {
            // Credentials in the part's value become known secrets before the line and log are
            // handed to get_api_and_proxy.
            if (auto value = core::api_conf_value(cur, line)) core::add_url_credentials(*value);
            py::object result = get_api_and_proxy(cur, s, log);
            // Only Python False leaves the earlier value; any other result, None included,
            // replaces it.
            if (!result.is(py::bool_(false))) *target = result;
        }
    }
    for (const auto& line : lines) {
        if (comment().match(line)) continue;
        for (const Directive* d : {&key_directive(), &sys_proxy_directive(), &api_proxy_directive()}) {
            if (!core::contains(line, d->name)) continue;
            auto m = d->pattern.match_at_start(line);
            // For example, "qwaf_sys_proxy;" contains the name but lacks a value, so the later
            // directives are not tried on that line.
            if (!m) break;  // the line is done
            std::string value(m->group(line, 1));
            if (d == &key_directive()) {
                conf.key = value;
                core::add_known_secret(value);
                // Goes on to the remaining directives on the same line.
                continue;
            }
            core::add_url_credentials(value);
            // "none" keeps the earlier proxy map rather than clearing it.
            if (value != "none")
                (d == &sys_proxy_directive() ? conf.sys_proxy : conf.api_proxy) =
                    core::proxy_map(add_url_schema(core::pystr(value), log));
        }
    }
}

FirewallConf read_firewall_conf(const std::string& qwaf_conf_file, py::handle log) {
    // conf lives across retries, so values from a failed or keyless pass stay unless a later pass
    // replaces them.
    FirewallConf conf;
    for (;;) {
        if (!exists(qwaf_conf_file)) {
            say(log, "error", "setting", core::fmt("File not found: {}", {qwaf_conf_file}));
            core::sleep_for(10);
            continue;
        }
        // Any read or Python error is caught and returned as a message, and the loop retries.
        auto err = core::failure_of([&] { read_firewall_lines(read_lines(qwaf_conf_file), conf, log); });
        if (err) {
            say(log, "error", "settings",
                core::fmt("An error occurred while processing {}: {}", {qwaf_conf_file, *err}));
        } else if (conf.key.empty()) {
            say(log, "error", "settings", core::fmt("Quelvar WAF license key is not set in {}", {qwaf_conf_file}));
        } else if (conf.key != "none") {
            return conf;
        }
        core::sleep_for(10);
    }
}

}  // namespace orv::service
