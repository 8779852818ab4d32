#pragma once
// Turning one zone of a request into the items its models see.
#include <pybind11/pybind11.h>

#include <string>

#include "orv_core/analysis/request_state.hpp"

namespace orv::analysis {

// The zone's model-input items (texts, each stripped, distinct before the
// strip, longer than 3 characters before it). `boundary` is the request's
// multipart boundary, possibly empty. Errors of the multipart split are
// logged here; other errors reach the caller.
py::list prepare_zone(const RequestState& st, const std::string& z, const std::string& boundary);

}  // namespace orv::analysis
