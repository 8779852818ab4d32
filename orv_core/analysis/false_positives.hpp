#pragma once
// Suppression of model hits that closely match KT's exported false-positive
// data for the request's virtual-host entry.
#include <pybind11/pybind11.h>

#include "orv_core/analysis/request_state.hpp"

namespace orv::analysis {

// Similarity (fuzzy_match.hpp: fuzzywuzzy's extractOne score, 0..100) from
// which a hit counts as a known false positive.
inline constexpr int kFpScoreThreshold = 95;

// Applies `kt_data_df` (the worker's own copy of ns.kt_data_df) to the hit
// zones in st.znlst: drops matched hits, drops zones whose hits all
// matched, and sets st.ml_r and jdata["mz"] accordingly. Applies only when
// st.ml_r is 1 and the table is not empty. Logs its own errors; never raises
// an ordinary error.
void apply_exported_fp(RequestState& st, py::handle kt_data_df);

}  // namespace orv::analysis
