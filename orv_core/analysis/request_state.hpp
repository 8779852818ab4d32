#pragma once
// What one run of the analysis worker holds: its parameters and the state
// its stages (zone preparation, classification, false-positive suppression,
// verdict) hand on to each other. Lives in the worker process only.
#include <pybind11/pybind11.h>

#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"

#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::analysis {

namespace py = pybind11;

struct RequestState {
    // Parameters, as the request handler passes them.
    py::object q, jdata, request_id, vhost, qw_resp_3, qw_resp_4, oa_result, ml_vhost, rf, vect,
        log;
    bool debug = false;
    // Text forms of request_id and vhost for messages, shortened as peer
    // texts (the reply takes the request ID whole).
    std::string rid, vh;

    int ml_r = 0;
    // Zone -> 0/1, in the order the zones were reached.
    std::vector<std::pair<std::string, int>> ml_rd;
    py::object mz;          // jdata["mz"] as received
    py::object orig_jdata;  // shallow copy taken before any normalization
    std::vector<std::string> ml_z;   // zones with hits, in zone order
    std::vector<std::string> znlst;  // hit zones after cleaning, then after suppression

    // log_processing(log, level, category, text)
    void say(std::string_view level, std::string_view category, std::string_view text) const;
    // A failure line the request causes: `tmpl` filled with `args`, within
    // the rate of its kind over every worker (core::log_client_failure).
    void fail(std::string_view level, std::string_view category, std::string_view tmpl,
              std::initializer_list<std::string_view> args) const;
};

using core::error_text;
using core::guarded;
using core::printable;
using core::truth;

}  // namespace orv::analysis
