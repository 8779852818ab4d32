#pragma once
// Classification of one zone's items with the zone's vectorizer and
// classifier, and the white-list filter over the items classified as attacks.
#include <pybind11/pybind11.h>

#include <string>

#include "orv_core/analysis/request_state.hpp"

namespace orv::analysis {

// As exported: returns (res, res_list); res is True when the labels sum to
// more than 0, res_list the items labelled 1, in item order. Model errors
// are logged and the pair returned as it stood.
py::tuple attack_analysis(py::handle rf, py::handle vect, py::handle request_id, py::handle vhost,
                          py::handle z, py::handle data_list, py::handle log, py::handle debug);

// One zone of the worker after its preparation: the memory guard, then the
// classification and white-list filter, then the zone's entry in ml_rd and,
// for a zone with hits, its hits in jdata[z]. Returns false when the memory
// guard refused (the worker then answers code 4 and stops).
bool analyse_zone(RequestState& st, const std::string& z, const py::list& data_list);

}  // namespace orv::analysis
