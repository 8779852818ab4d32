#include "orv/main.hpp"

#include <signal.h>

#include <optional>

#include "orv/identity.hpp"
#include "orv/main_loop.hpp"
#include "orv/model_loading.hpp"
#include "orv/runtime.hpp"
#include "orv/shared_state_watch.hpp"
#include "orv/startup.hpp"
#include "orv/stop_note.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/processes/lifetime.hpp"
#include "orv_core/core/settings/clock.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/state/log.hpp"

namespace orv::service {

namespace {

// While main runs, SIGTERM ends the service: first every process it started
// (the shared state's manager, the event collector, the analysis server's
// templates and workers), each waited for within a bound, then the service
// by the signal, as before; a stop that signals the main process alone thus
// leaves none of them behind. Ctrl-C does the same, at once: after the
// interpreter's KeyboardInterrupt the servers' threads would keep the
// process alive. A launcher that handles or ignores either signal keeps its
// own way, and one that goes on after main returns gets back what it had.
class StopEndsChildren {
public:
    StopEndsChildren() {
        using namespace core::interp;
        struct sigaction term {};
        if (::sigaction(SIGTERM, nullptr, &term) == 0 && term.sa_handler == SIG_DFL &&
            core::end_children_on(SIGTERM, core::kServiceStopGrace)) {
            term_ = term;
        }
        if (in_main_thread() && signal_getsignal(SIGINT).is(signal_default_int_handler.get())) {
            signal_signal(SIGINT, signal_sig_dfl.get());  // what the interpreter reports while main runs
            core::end_children_on(SIGINT, core::kServiceStopGrace);
            interrupt_ = true;
        }
    }
    ~StopEndsChildren() {
        if (term_) ::sigaction(SIGTERM, &*term_, nullptr);
        if (!interrupt_) return;
        try {
            core::interp::signal_signal(SIGINT, core::interp::signal_default_int_handler.get());
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("restoring the SIGINT handler");
        }
    }
    StopEndsChildren(const StopEndsChildren&) = delete;
    StopEndsChildren& operator=(const StopEndsChildren&) = delete;

private:
    std::optional<struct sigaction> term_;
    bool interrupt_ = false;
};

[[noreturn]] void end_after_error(Service& s, const std::string& error) {
    say(s.log, "fatal", "os", core::fmt("An error occurred in main: {}", {error}));
    end_process(s.logging.listener, 1);
}

py::object run(Service& s) {
    py::handle log = s.log;
    // Before anything opens its descriptors or forks a child that keeps them.
    const core::DescriptorLimits open_files = core::raise_descriptor_limit();
    s.paths = detect_host(log);
    s.ohl_btime = static_cast<long long>(core::monotonic_time());
    derive_paths(s.paths);
    s.uuid = installation_id(s.paths.uuid_file, log);
    create_missing(s.paths, log);
    write_include_file(s.paths, log);

    auto conf = read_service_conf(s.paths.orv_conf_file, log);
    if (!conf) return py::bool_(false);
    s.conf = *conf;
    log_open_files_limit(log, open_files);
    for (const std::string& warning : core::settings_without_effect()) say(log, "warn", "settings", warning);
    set_inspection_target(s.conf.api);
    s.geo_token = py::str(core::settings().geo_token);
    s.headers = service_headers(s.uuid);

    s.fw = read_firewall_conf(s.paths.qwaf_conf_file, log);
    std::string api_uri = core::str_of(s.fw.api_uri);
    if (api_uri.empty() || api_uri == "none") {
        say(log, "fatal", "settings", core::fmt("Quelvar WAF API URL is not set in {}", {s.paths.qwaf_conf_file}));
        self_restart(log, "info");
        return py::bool_(false);
    }
    s.uris = build_endpoints(s.fw, log);
    watch_shared_state(s);

    start_management_server(s);
    py::object owed_reload = start_owed_reload(s);
    start_api_firewall(s);
    start_event_collector(s);
    load_models(s);
    start_analysis_server(s);
    wait_for_owed_reload(owed_reload);  // before the first file is installed
    start_country_code_thread(s);

    prepare_items(s);
    for (;;) run_cycle(s);
}

}  // namespace

py::object main() {
    StopEndsChildren stop;
    Service s;
    s.logging = set_up_logging();  // nothing can be logged before it
    s.log = s.logging.log;
    prepare_stop_note(s.logging.file);
    try {
        py::object result = run(s);
        // The launcher ends the process next: the messages still queued are
        // written first, unless the file takes none.
        stop_listener(s.logging.listener);
        return result;
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        std::string text = core::error_text(e);
        core::interp::traceback_print_exception(e.value());
        end_after_error(s, text);
    } catch (const std::exception& e) {
        end_after_error(s, e.what());
    }
}

}  // namespace orv::service
