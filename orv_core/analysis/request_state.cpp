/*
 * Forwards the request state's two logging helpers to the core log functions and passes the run's
 * own log object, so stages log through st without carrying log themselves.
 */
#include "orv_core/analysis/request_state.hpp"

#include "orv_core/core/state/log.hpp"
#include "orv_core/core/state/message_rate.hpp"

namespace orv::analysis {

void RequestState::say(std::string_view level, std::string_view category,
                       std::string_view text) const {
    core::log_msg(log, level, category, text);
}

void RequestState::fail(std::string_view level, std::string_view category, std::string_view tmpl,
                        std::initializer_list<std::string_view> args) const {
    core::log_client_failure(log, level, category, tmpl, args);
}

}  // namespace orv::analysis
