#include "orv_core/core/state/state.hpp"

#include <unistd.h>

#include <array>
#include <string_view>

#include "orv_core/core/bounds/protocol.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/processes/descriptor_limit.hpp"
#include "orv_core/core/processes/lifetime.hpp"
#include "orv_core/core/state/event_tally.hpp"
#include "orv_core/core/state/message_rate.hpp"
#include "orv_core/core/state/record_tally.hpp"

namespace orv::core {

namespace {
template <size_t N>
py::list to_list(const std::array<std::string_view, N>& items) {
    py::list l;
    for (auto s : items) l.append(py::str(s.data(), s.size()));
    return l;
}
// ctx.Manager(), except that the manager's server process ends with the
// process that started it: it ignores SIGINT and would otherwise stay behind
// when the service is stopped. Only a manager started from the main thread
// is tied so (on Linux the tie is to the forking thread). It serves a
// connection for each thread of the service's processes that calls it (each
// of the servers' connections among them), so it raises its own limit of
// descriptors as the main program raises the service's, which it is started
// before.
py::object start_manager(py::object ctx) {
    bool from_main_thread = interp::in_main_thread();
    pid_t parent = getpid();
    py::object manager = interp::multiprocessing_sync_manager(py::arg("ctx") = ctx);
    manager.attr("start")(py::cpp_function([from_main_thread, parent] {
        if (from_main_thread) end_with_parent(parent);
        raise_descriptor_limit();
    }));
    return manager;
}
}  // namespace

SharedState& shared() {
    static SharedState* s = new SharedState();  // never destroyed, see header
    return *s;
}

void start_up(py::module_& m) {
    SharedState& st = shared();
    if (!st.ready) {
        // Libraries whose objects and semantics the functions rely on.
        for (const char* lib : {"ast", "codecs", "html", "json", "pickle", "warnings", "socketserver",
                                "threading", "multiprocessing", "multiprocessing.managers", "pandas",
                                "numpy", "jsonref", "unidecode", "url_normalize"})
            py::module_::import(lib);
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        if (n < 1) throw std::runtime_error("cannot determine the number of processors online");
        st.cpu_count = n;
        // Before the manager and every later child are forked.
        make_record_tally();
        make_event_tally();
        make_shared_failure_rates();
        // The fork context: workers and the event collector are copies of
        // this process and inherit every object below.
        py::object ctx = interp::multiprocessing_get_context("fork");
        st.ai_semaphore = ctx.attr("Semaphore")(2 * n);
        st.manager = start_manager(ctx);
        st.manager_process = ChildPidfd::of(st.manager.attr("_process").attr("pid").cast<pid_t>());
        st.ns = st.manager.attr("Namespace")();
        st.ns.attr("oa_schemas_name") = py::dict();
        // Both queues live in the manager process: a put is handed over before
        // it returns, so no process ever waits at exit for a reader to drain a
        // pipe, and nothing is bounded by a pipe buffer.
        st.q_kt = st.manager.attr("Queue")();
        py::dict kw;
        kw["columns"] = to_list(kZones);
        st.ns.attr("kt_data_df") = interp::pandas_data_frame(**kw);
        st.q_ec = st.manager.attr("Queue")();
        st.ready = true;
    }
    m.attr("cpu_count") = st.cpu_count;
    m.attr("ai_semaphore") = st.ai_semaphore;
    m.attr("zones") = to_list(kZones);
    m.attr("b64_zones") = to_list(kB64Zones);
    m.attr("kv_zone") = to_list(kKvZone);
    m.attr("dyn_err_response") = py::bytes(kDynErrResponse.data(), kDynErrResponse.size());
    m.attr("oa_processing_timeout") = kOaProcessingTimeout;
    m.attr("ai_processing_timeout") = kAiProcessingTimeout;
    m.attr("ai_response_timeout") = kAiResponseTimeout;
    m.attr("orv_geoip_resp_timeout") = kOrvGeoipRespTimeout;
    m.attr("limit_body") = kLimitBody;
    m.attr("limit_data_kt") = kLimitDataKt;
    m.attr("manager") = st.manager;
    m.attr("ns") = st.ns;
    m.attr("q_kt") = st.q_kt;
    m.attr("q_ec") = st.q_ec;
}

}  // namespace orv::core
