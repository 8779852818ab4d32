#pragma once
// The worker's last stage: the hit-zone list, the false-positive step, the
// verdict, the analysis reply, the training record on q_kt and, last, the
// one reply on q.
#include "orv_core/analysis/request_state.hpp"

namespace orv::analysis {

// Runs after the last zone. Errors reach the caller (the worker's outermost
// handler answers code 3).
void finish_request(RequestState& st);

// The analysis reply for the model verdict `ml_r` (0 or 1), the hit-zone
// labels and the OpenAPI inspection result: codes 0, 1, 5 and 6.
std::string reply_text(const std::string& request_id, int ml_r, const std::string& labels,
                       const std::string& oa_result);

}  // namespace orv::analysis
