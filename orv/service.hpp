#pragma once
// The state of main: set once by the start-up phases, then read (and, for
// the remembered hashes and the model inventory, updated) by the main loop.
// It lives in main's frame and only main's thread touches it.
#include <pybind11/pybind11.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "orv/endpoints.hpp"
#include "orv/firewall_conf.hpp"
#include "orv/kt_backlog.hpp"
#include "orv/layout.hpp"
#include "orv/logging_setup.hpp"
#include "orv/retry_schedule.hpp"
#include "orv/service_conf.hpp"
#include "orv_core/core/processes/lifetime.hpp"

namespace orv::service {

namespace py = pybind11;

// One firewall-API item the main loop keeps in step.
struct Item {
    const char* name;
    std::optional<std::string> fname;  // its file; none for the record items
    std::vector<std::string> dirs{};   // the record items' directories
    ItemHashes hashes{};
};

struct Service {
    LogSetup logging;
    py::object log;
    // The event collector: the event status probed once at start-up, which
    // holds for every collector the main loop starts again; the running
    // collector's process (a multiprocessing one; None while none runs) and
    // its pidfd, which a stop of the service ends.
    bool event_status = false;
    py::object event_collector_process = py::none();
    core::ChildPidfd event_collector;
    Layout paths;
    std::string uuid;
    ServiceConf conf;
    py::dict headers;
    FirewallConf fw;
    Endpoints uris;
    py::object geo_token;

    // The models loaded at start-up, and the list they were loaded for.
    py::object mlvh_list = py::list();  // as the firewall API gave it
    py::list models_vh, rf, vect;
    bool is_predicting = false;
    // The model inventory last built; the body of the next model request.
    py::object models_dict = py::dict();

    // Whole seconds on the monotonic clock: main's start, then the cycle
    // that ran the last country-code refresh.
    long long ohl_btime = 0;
    long long cycle = 0;  // main-loop cycles so far
    // Kept in step every cycle: the lists and settings (under the firewall
    // API's "get_" endpoints), then the OpenAPI items (under its OpenAPI
    // endpoint).
    std::array<Item, 4> lists;          // "dyn_wl", "dyn_bl", "dyn_erl", "dyn_settings"
    std::array<Item, 2> openapi_items;  // "url", "schemas"
    // While the nginx status is active (under "nginx/get_"): the pieces,
    // the dhparam files and the certificates.
    std::array<Item, 5> nginx_items;  // "nginx", "vhost", "upstream", "dhparam", "certificate"
    ItemHashes kt_hashes;             // of the exported FP data
    // Training records taken from q_kt, on their way to KT.
    KtBacklog kt_records;

    py::bool_ debug() const { return py::bool_(conf.debug); }
};

}  // namespace orv::service
