#include "orv_core/core/message_rate.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "orv_core/core/clock.hpp"
#include "orv_core/core/log.hpp"
#include "orv_core/core/per_server.hpp"

namespace orv::core {

std::optional<size_t> MessageRate::admit(double now) {
    if (last_written_ && now - *last_written_ < interval_) {
        ++held_back_;
        return std::nullopt;
    }
    last_written_ = now;
    return std::exchange(held_back_, 0);
}

std::string with_held_back(std::string text, size_t held_back) {
    if (held_back > 0) text += " (held back since the last message of this kind: " + std::to_string(held_back) + ")";
    return text;
}

namespace {

// The rates of one server's kinds of failure message; a server has a handful.
struct FailureRates {
    std::vector<std::pair<std::string, MessageRate>> kinds;

    MessageRate& of(std::string_view kind) {
        for (auto& [name, rate] : kinds)
            if (name == kind) return rate;
        return kinds.emplace_back(std::string(kind), MessageRate(kFailureMessageInterval)).second;
    }
};

PerServer<FailureRates>& failure_rates() {
    static auto* all = new PerServer<FailureRates>();  // never destroyed
    return *all;
}

FailureRates& rates_of(py::handle server) {
    std::shared_ptr<FailureRates> rates = failure_rates().find(server);
    if (!rates) {
        rates = std::make_shared<FailureRates>();
        if (!failure_rates().put_while_alive(server, rates)) failure_rates().put(server, rates);
    }
    return *rates;
}

}  // namespace

void log_connection_failure(py::handle server, py::handle log, std::string_view level, std::string_view category,
                            std::string_view kind, const std::function<std::string()>& text) {
    py::gil_scoped_acquire gil;  // the rates are kept under it
    std::optional<size_t> held_back = rates_of(server).of(kind).admit(monotonic_time());
    if (held_back) log_msg(log, level, category, with_held_back(text(), *held_back));
}

}  // namespace orv::core
