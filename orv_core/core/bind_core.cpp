#include "orv_core/binders.hpp"
#include "orv_core/core/base64.hpp"
#include "orv_core/core/clock.hpp"
#include "orv_core/core/config_line.hpp"
#include "orv_core/core/framing.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/json_check.hpp"
#include "orv_core/core/json_keys.hpp"
#include "orv_core/core/log.hpp"
#include "orv_core/core/memory.hpp"
#include "orv_core/core/model_file.hpp"
#include "orv_core/core/settings.hpp"
#include "orv_core/core/shared_calls.hpp"
#include "orv_core/core/state.hpp"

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

// Replaceable parts of the service, for its tests (the analysis server adds
// its own).
void bind_seams(py::module_& m) {
    py::module_ seams = m.def_submodule("_seams", "Replaceable parts of the service, for its tests.");
    seams.def(
        "replace_clock",
        [](py::object clock) {
            if (clock.is_none()) {
                core::wall_clock() = core::system_time;
                return;
            }
            // Kept for the process's life, as the clock it replaces.
            auto* held = new py::object(std::move(clock));
            core::wall_clock() = [held] {
                py::gil_scoped_acquire gil;
                return (*held)().cast<double>();
            };
        },
        py::arg("clock"), "Reads the date as clock() in place of the system's; None restores it.");
}

void bind_settings(py::module_& m) {
    using core::Settings;
    py::class_<Settings>(m, "Settings", "The service's settings left to its operator, with their defaults.")
        .def_readwrite("geo_host", &Settings::geo_host)
        .def_readwrite("geo_token", &Settings::geo_token)
        .def_readwrite("memcached_host", &Settings::memcached_host)
        .def_readwrite("memcached_port", &Settings::memcached_port)
        .def_readwrite("ca_file", &Settings::ca_file)
        .def_readwrite("api_host", &Settings::api_host)
        .def_readwrite("api_port", &Settings::api_port)
        .def_readwrite("meminfo_file", &Settings::meminfo_file)
        .def_readwrite("max_request_bytes", &Settings::max_request_bytes)
        .def_readwrite("frame_settle_wait", &Settings::frame_settle_wait)
        .def_readwrite("max_answer_bytes", &Settings::max_answer_bytes)
        .def_readwrite("api_timeout", &Settings::api_timeout)
        .def_readwrite("kt_request_timeout", &Settings::kt_request_timeout)
        .def_readwrite("command_timeout", &Settings::command_timeout)
        .def_readwrite("shared_state_timeout", &Settings::shared_state_timeout)
        .def_readwrite("wait_scale", &Settings::wait_scale)
        .def_readwrite("conf_base_dir", &Settings::conf_base_dir)
        .def_readwrite("log_dir", &Settings::log_dir)
        .def_readwrite("model_archive_limit", &Settings::model_archive_limit);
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

}  // namespace

void bind_core(py::module_& m) {
    bind_settings(m);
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
