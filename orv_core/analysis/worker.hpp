#pragma once
// The analysis worker: judges one analysis request in a process of its own
// and puts exactly one analysis reply (bytes) on its result queue `q`.
#include <pybind11/pybind11.h>

namespace orv::analysis {

namespace py = pybind11;

void ai_processing(py::object q, py::object jdata, py::object request_id, py::object vhost,
                   py::object qw_resp_3, py::object qw_resp_4, py::object oa_result,
                   py::object ml_vhost, py::object rf, py::object vect, py::object log,
                   py::object debug);

}  // namespace orv::analysis
