#include "orv_core/core/state/message_rate.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "orv_core/core/settings/clock.hpp"
#include "orv_core/core/state/fork_shared.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/state/per_server.hpp"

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
    py::object log;  // what the counts of the shared rates are written with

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

// The rates the service's processes share: a table of kinds in memory
// mapped before any child is forked, claimed and updated with lock-free
// atomics (alike in every process that maps the page), so that a process
// killed at any moment holds nothing the others wait for. Times in
// microseconds on the monotonic clock.
static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free &&
              std::atomic<char>::is_always_lock_free);

// A kind's texts, written by whoever finds them missing: the process that
// claimed the kind's place, or, when that one was killed before it had
// written them, the next that meets the kind. Each writes the same bytes.
template <size_t N>
struct SharedText {
    std::atomic<char> chars[N];

    void store(std::string_view from) {
        const size_t n = std::min(N - 1, from.size());
        for (size_t i = 0; i < n; ++i) chars[i].store(from[i], std::memory_order_relaxed);
        chars[n].store('\0', std::memory_order_relaxed);
    }
    std::string load() const {
        std::string out;
        for (size_t i = 0; i < N; ++i) {
            char c = chars[i].load(std::memory_order_relaxed);
            if (c == '\0') break;
            out.push_back(c);
        }
        return out;
    }
};

struct SharedKind {
    std::atomic<uint64_t> id;            // the kind's hash; 0: free
    std::atomic<uint32_t> ready;         // its texts are written
    std::atomic<int64_t> last_written;   // kNever: none yet
    std::atomic<int64_t> last_held;
    std::atomic<uint64_t> held;
    SharedText<256> kind;
    SharedText<8> level;
    SharedText<16> category;
};

constexpr size_t kSharedKinds = 64;  // the workers' kinds are a few dozen
constexpr int64_t kNever = INT64_MIN;
constexpr auto kIntervalUs = static_cast<int64_t>(kFailureMessageInterval * 1e6);

SharedKind* g_shared_kinds = nullptr;  // set once, before any child is forked
bool g_serving_one_client = false;

int64_t now_us() { return static_cast<int64_t>(monotonic_time() * 1e6); }

// The kind's place in the table, claimed when it has none; null when the
// table is full.
SharedKind* shared_kind(std::string_view kind, std::string_view level, std::string_view category) {
    uint64_t id = 1469598103934665603ULL;  // FNV-1a
    for (char c : kind) id = (id ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    id |= 1;
    for (size_t probe = 0; probe < kSharedKinds; ++probe) {
        SharedKind& k = g_shared_kinds[(id + probe) % kSharedKinds];
        uint64_t found = k.id.load(std::memory_order_acquire);
        if (found == 0 && k.id.compare_exchange_strong(found, id, std::memory_order_acq_rel)) found = id;
        if (found != id) continue;
        if (k.ready.load(std::memory_order_acquire) == 0) {
            k.kind.store(kind);
            k.level.store(level);
            k.category.store(category);
            k.ready.store(1, std::memory_order_release);
        }
        return &k;
    }
    return nullptr;
}

// As MessageRate::admit, over every process.
std::optional<size_t> admit_shared(SharedKind& k, int64_t now) {
    int64_t written = k.last_written.load();
    for (;;) {
        if (written != kNever && now - written < kIntervalUs) {
            k.held.fetch_add(1);
            k.last_held.store(now);
            return std::nullopt;
        }
        if (k.last_written.compare_exchange_weak(written, now)) return static_cast<size_t>(k.held.exchange(0));
    }
}

// As MessageRate::overdue, over every process.
std::optional<size_t> overdue_shared(SharedKind& k, int64_t now) {
    if (k.ready.load(std::memory_order_acquire) == 0 || k.held.load() == 0) return std::nullopt;
    int64_t written = k.last_written.load();
    if (written == kNever || now - written < kIntervalUs || now - k.last_held.load() < kIntervalUs / 4)
        return std::nullopt;
    if (!k.last_written.compare_exchange_strong(written, now)) return std::nullopt;  // another took it
    const auto held = static_cast<size_t>(k.held.exchange(0));
    if (held == 0) return std::nullopt;
    return held;
}

// The counts of the shared kinds that have come due, written with `log`.
void write_shared_overdue_failures(py::handle log) {
    if (!g_shared_kinds) return;
    const int64_t now = now_us();
    for (size_t i = 0; i < kSharedKinds; ++i) {
        SharedKind& k = g_shared_kinds[i];
        if (std::optional<size_t> held_back = overdue_shared(k, now))
            log_msg(log, k.level.load(), k.category.load(), held_back_line(k.kind.load(), *held_back));
    }
}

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

void keep_failure_log(py::handle server, py::handle log) {
    rates_of(server)->log = py::reinterpret_borrow<py::object>(log);
}

void write_overdue_failures(py::handle server) {
    std::shared_ptr<FailureRates> rates = failure_rates().find(server);
    if (!rates) return;
    if (g_shared_kinds && rates->log) write_shared_overdue_failures(rates->log);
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
    if (t_serving) {
        log_connection_failure(py::handle(t_serving), log, level, category, kind, text);
        return;
    }
    if (g_serving_one_client && g_shared_kinds)
        if (SharedKind* k = shared_kind(kind, level, category)) {
            if (std::optional<size_t> held_back = admit_shared(*k, now_us()))
                log_msg(log, level, category, with_held_back(text(), *held_back));
            return;
        }
    log_msg(log, level, category, text());
}

void log_client_failure(py::handle log, std::string_view level, std::string_view category, std::string_view tmpl,
                        std::initializer_list<std::string_view> args) {
    log_client_failure(log, level, category, tmpl, [&] { return fmt(tmpl, args); });
}

void make_shared_failure_rates() {
    if (g_shared_kinds) return;
    const size_t size = sizeof(SharedKind) * kSharedKinds;
    void* page = map_fork_shared(size);
    auto* kinds = static_cast<SharedKind*>(page);
    for (size_t i = 0; i < kSharedKinds; ++i) {
        SharedKind* k = new (&kinds[i]) SharedKind();
        k->last_written.store(kNever);
    }
    g_shared_kinds = kinds;
}

void serve_one_client_in_this_process() {
    // Forked from a handler's thread: the server's own rates stay its.
    t_serving = nullptr;
    g_serving_one_client = true;
}

}  // namespace orv::core
