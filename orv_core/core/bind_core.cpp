#include "orv_core/binders.hpp"
#include "orv_core/core/bounds/json_check.hpp"
#include "orv_core/core/bounds/json_keys.hpp"
#include "orv_core/core/files/model_file.hpp"
#include "orv_core/core/host/config_line.hpp"
#include "orv_core/core/host/memory.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/server/framing.hpp"
#include "orv_core/core/settings/clock.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/settings/time_limit.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/state/log_queue.hpp"
#include "orv_core/core/state/shared_calls.hpp"
#include "orv_core/core/state/state.hpp"
#include "orv_core/core/text/base64.hpp"

namespace orv {

namespace {

// The tests of a text never raise: anything that is not text is not JSON
// and not base64.
bool text_test(py::handle value, bool (*test)(std::string_view)) {
    if (!PyUnicode_Check(value.ptr())) return false;
    std::string text = core::utf8(value);
    py::gil_scoped_release nogil;
    return test(text);
}

// A clock read from the interpreter's callable `clock`, or `system` for None.
std::function<double()> clock_of(py::object clock, double (*system)()) {
    if (clock.is_none()) return system;
    // Kept for the process's life, as the clock it replaces.
    auto* held = new py::object(std::move(clock));
    return [held] {
        py::gil_scoped_acquire gil;
        return (*held)().cast<double>();
    };
}

// Replaceable parts of the service, for its tests (the analysis server adds
// its own).
void bind_seams(py::module_& m) {
    py::module_ seams = m.def_submodule("_seams", "Replaceable parts of the service, for its tests.");
    seams.def(
        "replace_clock", [](py::object clock) { core::wall_clock() = clock_of(std::move(clock), core::system_time); },
        py::arg("clock"), "Reads the date as clock() in place of the system's; None restores it.");
    seams.def(
        "replace_monotonic_clock",
        [](py::object clock) { core::monotonic_clock() = clock_of(std::move(clock), core::system_monotonic_time); },
        py::arg("clock"),
        "Measures intervals (the hour between country-code refreshes) as clock() in place of the system's "
        "monotonic clock; None restores it.");
}

// The default model_request_timeout had while it bounded the model exchange.
constexpr double kFormerModelRequestTimeout = 600.0;

// A time limit of the settings: refused when NaN or negative, cut to the
// longest the service converts.
template <double core::Settings::*member>
void def_time_limit(py::class_<core::Settings>& cls, const char* name) {
    cls.def_property(
        name, [](const core::Settings& s) { return s.*member; },
        [name](core::Settings& s, double seconds) { s.*member = core::checked_time_limit(seconds, name); });
}

void bind_settings(py::module_& m) {
    using core::Settings;
    py::class_<Settings> cls(m, "Settings", "The service's settings left to its operator, with their defaults.");
    cls
        .def_readwrite("geo_host", &Settings::geo_host)
        .def_readwrite("geo_token", &Settings::geo_token)
        .def_readwrite("memcached_host", &Settings::memcached_host)
        .def_readwrite("memcached_port", &Settings::memcached_port)
        .def_readwrite("ca_file", &Settings::ca_file)
        .def_readwrite("api_host", &Settings::api_host)
        .def_readwrite("api_port", &Settings::api_port)
        .def_readwrite("meminfo_file", &Settings::meminfo_file)
        .def_readwrite("max_request_bytes", &Settings::max_request_bytes)
        .def_readwrite("max_held_bytes", &Settings::max_held_bytes)
        .def_readwrite("mgmt_max_request_bytes", &Settings::mgmt_max_request_bytes)
        .def_readwrite("mgmt_max_held_bytes", &Settings::mgmt_max_held_bytes)
        .def_readwrite("max_answer_bytes", &Settings::max_answer_bytes)
        .def_readwrite("kt_backlog_bytes", &Settings::kt_backlog_bytes)
        .def_readwrite("log_backlog_bytes", &Settings::log_backlog_bytes)
        .def_readwrite("kt_senders", &Settings::kt_senders)
        .def_readwrite("conf_base_dir", &Settings::conf_base_dir)
        .def_readwrite("log_dir", &Settings::log_dir)
        .def_readwrite("model_archive_limit", &Settings::model_archive_limit);
    def_time_limit<&Settings::frame_settle_wait>(cls, "frame_settle_wait");
    def_time_limit<&Settings::first_byte_timeout>(cls, "first_byte_timeout");
    def_time_limit<&Settings::api_timeout>(cls, "api_timeout");
    def_time_limit<&Settings::api_total_timeout>(cls, "api_total_timeout");
    def_time_limit<&Settings::kt_request_timeout>(cls, "kt_request_timeout");
    def_time_limit<&Settings::command_timeout>(cls, "command_timeout");
    def_time_limit<&Settings::shared_state_timeout>(cls, "shared_state_timeout");
    // Without effect since the model exchange is bounded by its progress: a
    // launcher that sets it still starts, and the main program says it once.
    cls.def_property(
        "model_request_timeout",
        [](const Settings& s) { return s.model_request_timeout.value_or(kFormerModelRequestTimeout); },
        [](Settings& s, double seconds) {
            s.model_request_timeout = core::checked_time_limit(seconds, "model_request_timeout");
        });
    // It multiplies fixed waits of up to minutes: the same range keeps every
    // product within the clock's.
    def_time_limit<&Settings::wait_scale>(cls, "wait_scale");
    m.attr("settings") = py::cast(&core::settings(), py::return_value_policy::reference);
    // The geolocation URLs are read from the module as constants but follow
    // geo_host, which the configuration file may set after the import: the
    // module's __getattr__ builds them when asked.
    m.def(
        "__getattr__",
        [](const std::string& name) -> std::string {
            if (name == "geoip_api_uri") return core::geoip_api_uri();
            if (name == "geocc_api_uri") return core::geocc_api_uri();
            throw py::attribute_error("module 'orv_core' has no attribute '" + name + "'");
        },
        py::arg("name"), "geoip_api_uri and geocc_api_uri, built from settings.geo_host.");
}

// A call into the shared state that failed reaches the interpreter as the
// error it reads as: a time-out, or a connection that cannot be had.
void bind_shared_state_errors() {
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const core::SharedStateTimeout& e) {
            PyErr_SetString(PyExc_TimeoutError, e.what());
        } catch (const core::SharedStateLost& e) {
            PyErr_SetString(PyExc_ConnectionError, e.what());
        }
    });
}

// The log queue's type, registered for the main program's logging set-up but
// not among the module's names.
void bind_log_queue(py::module_& m) {
    using core::LogQueue;
    py::class_<LogQueue, std::shared_ptr<LogQueue>>(m, "LogQueue", "The inter-process queue of log records.")
        .def(
            "put", [](LogQueue& q, py::handle obj, py::handle, py::handle) { q.put(obj); }, py::arg("obj"),
            py::arg("block") = true, py::arg("timeout") = py::none(), "Puts one record; never waits.")
        .def("put_nowait", &LogQueue::put, py::arg("obj"), "Puts one record; never waits.")
        .def(
            "get",
            [](LogQueue& q, bool block, py::handle timeout) {
                return q.get(block, timeout.is_none() ? std::nullopt : std::optional(timeout.cast<double>()));
            },
            py::arg("block") = true, py::arg("timeout") = py::none(),
            "The next record; queue.Empty when none comes in time.")
        .def("task_done", &LogQueue::task_done, "The record taken last has been handled.")
        .inc_ref();  // the type lives on without the module's reference
    py::delattr(m, "LogQueue");
}

}  // namespace

void bind_core(py::module_& m) {
    // The JSON test refuses what json.loads would: an integer longer than
    // the interpreter converts.
    core::set_max_integer_digits(py::module_::import("sys").attr("get_int_max_str_digits")().cast<size_t>());
    bind_settings(m);
    bind_log_queue(m);
    bind_shared_state_errors();
    bind_seams(m);
    m.def("log_processing", &core::log_processing, py::arg("log"), py::arg("level"), py::arg("category"),
          py::arg("description"), "Writes a message through the logger and queues its event record on q_ec.");
    m.def("qw_socket_receiver", &core::qw_socket_receiver, py::arg("sock"),
          "Reads one message from a connected socket.");
    m.def("bind_socket", &core::bind_socket, py::arg("host"), py::arg("port"), py::arg("log"),
          "True when a listening IPv4 TCP socket can be opened on the address now.");
    m.def("get_api_and_proxy", &core::get_api_and_proxy, py::arg("cur"), py::arg("s"), py::arg("log"),
          "Parses the firewall API line: base URL for 'host', a proxy map otherwise, False when absent.");
    m.def("add_url_schema", py::overload_cast<py::handle, py::handle>(&core::add_url_schema), py::arg("url"),
          py::arg("log"), "Puts 'http://' in front of a URL without an http or https scheme.");
    m.def("get_available_memory", &core::get_available_memory, py::arg("log"),
          "Available memory in MB, or -1 when the reading failed.");
    m.def("check_available_memory",
          py::overload_cast<py::handle, py::handle, py::handle>(&core::check_available_memory),
          py::arg("min_mem_available"), py::arg("request_id"), py::arg("log"),
          "The memory guard: the available MB when above the minimum, otherwise False.");
    m.def("is_json", [](py::handle data) { return text_test(data, core::is_json); }, py::arg("data"),
          "True for a JSON object, or an array of objects.");
    m.def("is_base64", [](py::handle s) { return text_test(s, core::is_base64); }, py::arg("s"),
          "True when the text is exactly the padded standard base64 form of some bytes.");
    m.def(
        "get_keys_values",
        [](py::handle dict_or_list, py::list keys_list, py::list values_list) {
            core::get_keys_values(dict_or_list, keys_list, values_list);
            return py::make_tuple(keys_list, values_list);
        },
        py::arg("dict_or_list"), py::arg("keys_list"), py::arg("values_list"),
        "Flattens a parsed JSON value into its member names and values.");
    m.def("load", &core::load, py::arg("fname"), py::arg("log"), "Loads a gzip-compressed pickle model file.");
    m.def(
        "update_kt_data_df",
        [](py::object kt_data_df) { core::shared_set(core::shared().ns, "kt_data_df", kt_data_df); },
        py::arg("kt_data_df"), "Replaces the exported false-positive table in ns.");
}

}  // namespace orv
