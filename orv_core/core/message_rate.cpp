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
        last_held_ = now;
        return std::nullopt;
    }
    last_written_ = now;
    return std::exchange(held_back_, 0);
}

std::optional<size_t> MessageRate::overdue(double now) {
    if (held_back_ == 0 || now - *last_written_ < interval_ || now - last_held_ < interval_ / 4) return std::nullopt;
    last_written_ = now;
    return std::exchange(held_back_, 0);
}

std::string with_held_back(std::string text, size_t held_back) {
    if (held_back > 0) text += " (held back since the last message of this kind: " + std::to_string(held_back) + ")";
    return text;
}

std::string held_back_line(std::string_view kind, size_t held_back) {
    std::string text;
    for (size_t i = 0; i < kind.size(); ++i) {
        if (kind.compare(i, 2, "{}") == 0) {
            text += "...";
            ++i;
        } else {
            text += kind[i];
        }
    }
    return text + " (" + std::to_string(held_back) + " held back since the last message of this kind)";
}

namespace {

// One kind of a server's failure messages: its rate, and how its last
// message was written, for the line that reports a count on its own.
struct FailureKind {
    std::string kind;
    MessageRate rate{kFailureMessageInterval};
    py::object log;
    std::string level, category;
};

// The kinds of one server's failure messages; a server has a handful.
// Touched with the GIL held.
struct FailureRates {
    std::vector<FailureKind> kinds;

    FailureKind& of(std::string_view kind) {
        for (FailureKind& k : kinds)
            if (k.kind == kind) return k;
        FailureKind& k = kinds.emplace_back();
        k.kind = std::string(kind);
        return k;
    }
};

PerServer<FailureRates>& failure_rates() {
    static auto* all = new PerServer<FailureRates>();  // never destroyed
    return *all;
}

std::shared_ptr<FailureRates> rates_of(py::handle server) {
    std::shared_ptr<FailureRates> rates = failure_rates().find(server);
    if (!rates) {
        rates = std::make_shared<FailureRates>();
        if (!failure_rates().put_while_alive(server, rates)) failure_rates().put(server, rates);
    }
    return rates;
}

// The server whose client the calling thread works for; null: none.
thread_local PyObject* t_serving = nullptr;

}  // namespace

void log_connection_failure(py::handle server, py::handle log, std::string_view level, std::string_view category,
                            std::string_view kind, const std::function<std::string()>& text) {
    py::gil_scoped_acquire gil;  // the rates are kept under it
    std::optional<size_t> held_back;
    {
        std::shared_ptr<FailureRates> rates = rates_of(server);
        FailureKind& k = rates->of(kind);
        held_back = k.rate.admit(monotonic_time());
        k.log = py::reinterpret_borrow<py::object>(log);
        k.level = std::string(level);
        k.category = std::string(category);
    }
    if (held_back) log_msg(log, level, category, with_held_back(text(), *held_back));
}

void write_overdue_failures(py::handle server) {
    std::shared_ptr<FailureRates> rates = failure_rates().find(server);
    if (!rates) return;
    struct Line {
        py::object log;
        std::string level, category, text;
    };
    // Taken first: writing a line may let another thread add a kind.
    std::vector<Line> lines;
    const double now = monotonic_time();
    for (FailureKind& k : rates->kinds)
        if (std::optional<size_t> held_back = k.rate.overdue(now))
            lines.push_back({k.log, k.level, k.category, held_back_line(k.kind, *held_back)});
    for (const Line& line : lines) log_msg(line.log, line.level, line.category, line.text);
}

ServingClient::ServingClient(py::handle server) : previous_(std::exchange(t_serving, server.ptr())) {}
ServingClient::~ServingClient() { t_serving = previous_; }

void log_client_failure(py::handle log, std::string_view level, std::string_view category, std::string_view kind,
                        const std::function<std::string()>& text) {
    py::gil_scoped_acquire gil;  // text() may read the interpreter's values
    if (t_serving)
        log_connection_failure(py::handle(t_serving), log, level, category, kind, text);
    else
        log_msg(log, level, category, text());
}

}  // namespace orv::core
