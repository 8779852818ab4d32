#include "orv_core/analysis/request_state.hpp"

#include "orv_core/core/log.hpp"

namespace orv::analysis {

void RequestState::say(std::string_view level, std::string_view category,
                       std::string_view text) const {
    core::log_msg(log, level, category, text);
}

}  // namespace orv::analysis
