/*
 * Starts the servers and threads that run beside the main loop, all on the given Service. Each
 * server first waits until its configured address can be bound, is then built by a bound callable,
 * and runs its serve_forever on a thread of its own. The event collector is a forked copy of this
 * process, given the event status probed just before, that ends with its parent; its pid and
 * process object are kept on the Service. The owed nginx reload runs on a named thread that is
 * returned so that the caller can join it.
 */
#include "orv/startup.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include "orv/runtime.hpp"
#include "orv_core/core/files/owed_reload.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/processes/lifetime.hpp"
#include "orv_core/core/settings/clock.hpp"
#include "orv_core/core/state/log.hpp"

namespace orv::service {

namespace {

// The event collector's process name, as ps and top show it.
constexpr const char* kEventCollectorName = "orv-events";

// Probes the address every 3 s until it can be bound (each failure is
// logged by the probe).
void wait_for_address(const Address& a, py::handle log) {
    // The probe is looked up once, before the loop; a falsy result means the address could not be
    // bound, and it is tried again 3 s later, with no end.
    py::object bind_socket = bound("bind_socket");
    while (!py::bool_(bind_socket(a.host, a.port, log))) core::sleep_for(3);
}

void start_thread(py::object target, py::tuple args = py::tuple()) {
    core::interp::threading_thread(py::arg("target") = target, py::arg("args") = args).attr("start")();
}

}  // namespace

// The directory list and log are copied into the callable, and the GIL is released for the whole
// settling, so a slow reload holds back no other Python thread.
py::object start_owed_reload(Service& s) {
    const Layout& p = s.paths;
    std::vector<std::string> dirs{p.dyn_db_dir, p.nginx_ssl_dh_dir, p.nginx_ssl_crt_dir, p.nginx_ssl_key_dir};
    py::object log = s.log;
    py::object settle = py::cpp_function([dirs, log] {
        py::gil_scoped_release nogil;
        core::settle_owed_reloads(dirs, log);
    });
    py::object thread =
        core::interp::threading_thread(py::arg("target") = settle, py::arg("name") = "owed_nginx_reload");
    thread.attr("start")();
    return thread;
}

void wait_for_owed_reload(py::handle thread) { thread.attr("join")(); }

// For example, was 1024 and now 1024 gives "The limit of open files is 1024"; was 1024 and now
// 65536 gives "raised from 1024 to 65536". Either text is logged as info at or above
// kServiceDescriptors, and as a warning with the hard limit appended below it.
void log_open_files_limit(py::handle log, const core::DescriptorLimits& limits) {
    const std::string now = std::to_string(limits.now), was = std::to_string(limits.was);
    std::string text = limits.now == limits.was
                           ? core::fmt("The limit of open files is {}", {now})
                           : core::fmt("The limit of open files has been raised from {} to {}", {was, now});
    if (limits.now >= core::kServiceDescriptors) {
        say(log, "info", "os", text);
        return;
    }
    say(log, "warn", "os",
        text + core::fmt(", below the {} the service is made for (its hard limit is {}): its servers admit fewer "
                         "connections at once",
                         {std::to_string(core::kServiceDescriptors), std::to_string(limits.hard)}));
}

void start_management_server(Service& s) {
    wait_for_address(s.conf.mgmt, s.log);
    py::object server = bound("MGMTServer")(s.fw.key, s.geo_token, s.fw.sys_proxy, s.headers, s.conf.mgmt.host,
                                            s.conf.mgmt.port, s.log, s.debug(), bound("MGMTHandler"));
    start_thread(server.attr("serve_forever"));
    say(s.log, "info", "network", core::fmt("Management Service Interface running on {}", {s.conf.mgmt.text()}));
}

// The three steps run in this order, unguarded: a Python exception from any of them reaches the
// caller, and the later steps do not run.
void start_api_firewall(Service& s) {
    const Layout& p = s.paths;
    bound("api_generator")(p.oa_schemas_fname, p.api_app_fname, p.api_schemas_fname, s.log);
    bound("create_qaf")(p.qaf_fname, p.qaf_log_fname, s.conf.api.host, s.conf.api.port, s.log);
    bound("start_qaf")(s.log);
}

// The status is stored on the Service before the fork, since the child is given it among its
// arguments; a failed probe only warns, and the collector is forked anyway.
void start_event_collector(Service& s) {
    s.event_status = py::bool_(bound("get_url_status")(s.uris.get_event_status_uri, s.headers,
                                                         s.fw.api_proxy, s.log));
    if (!s.event_status) say(s.log, "warn", "settings", "Event Collector is not available");
    fork_event_collector(s);
}

void fork_event_collector(Service& s) {
    // Read before the fork, so that the child ties its end to this process and not to whatever
    // getpid returns in the child.
    pid_t parent = getpid();
    py::object body = py::cpp_function([parent](py::args args) {
        core::ChildStart::in_child();
        core::end_with_parent(parent);
        ::prctl(PR_SET_NAME, kEventCollectorName);  // told apart from the service's other copies
        bound("log_and_event_collector")(*args);
    });
    py::tuple args = py::make_tuple(py::bool_(s.event_status), s.uris.set_event_uri, s.fw.key, s.uuid, s.headers,
                                    s.fw.api_proxy, s.log, s.debug());
    py::object process =
        core::interp::multiprocessing_get_context("fork").attr("Process")(py::arg("target") = body, py::arg("args") = args);
    core::ChildStart start;
    process.attr("start")();
    // The pidfd is taken from the pid as soon as the start returns, and is kept beside the process
    // object.
    s.event_collector = core::ChildPidfd::of(process.attr("pid").cast<pid_t>());
    s.event_collector_process = process;
}

void start_analysis_server(Service& s) {
    wait_for_address(s.conf.ml, s.log);
    py::object server =
        bound("MLServer")(py::bool_(s.is_predicting), s.models_vh, s.rf, s.vect, s.mlvh_list, s.fw.key,
                          s.uris.set_kt_data_uri, s.fw.sys_proxy, s.fw.api_proxy, s.headers, s.conf.ml.host,
                          s.conf.ml.port, s.paths.req_tmp_dir, s.log, s.debug(), bound("MLHandler"));
    start_thread(server.attr("serve_forever"));
    say(s.log, "info", "network", core::fmt("Quelvar AI ORV running on {}", {s.conf.ml.text()}));
}

void start_country_code_thread(Service& s) {
    start_thread(bound("get_geocc"), py::make_tuple(s.paths.dyn_cc_db, s.paths.dyn_db_dir, s.geo_token,
                                                    s.fw.sys_proxy, s.headers, s.log));
}

}  // namespace orv::service
