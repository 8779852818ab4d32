#include "orv/kt_backlog.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/settings/clock.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/state/log.hpp"

namespace orv::service {

namespace {

// What a waiting record holds in memory: its text's storage and its object.
size_t record_bytes(py::handle record) {
    constexpr size_t kObject = 64;
    if (!PyUnicode_Check(record.ptr())) return kObject;
    return static_cast<size_t>(PyUnicode_GET_LENGTH(record.ptr())) * PyUnicode_KIND(record.ptr()) + kObject;
}

// Now in the waits' own scale, as the policy reads times.
double policy_now() {
    const double scale = core::settings().wait_scale;
    return scale > 0 ? core::monotonic_time() / scale : core::monotonic_time();
}

int sender_bound() { return std::max(1, core::settings().kt_senders); }

std::atomic<size_t> g_held{0};
std::atomic<size_t> g_given_up{0};
static_assert(std::atomic<size_t>::is_always_lock_free);

}  // namespace

size_t kt_records_held() { return g_held.load(std::memory_order_relaxed); }
size_t kt_records_given_up() { return g_given_up.load(std::memory_order_relaxed); }

size_t KtBacklog::take_given_up() { return std::exchange(state_->given_up, 0); }

void KtBacklog::count_held(const State& st) {
    g_held.store(st.records.size() + st.refused.size() + st.unreached.size() + st.in_attempt,
                 std::memory_order_relaxed);
}

bool KtBacklog::down(const State& st) { return st.link.down(st.senders); }

// The senders what waits calls for: one for every kRecordsPerSender records
// whose turn has come, within the bound; one while KT is down, and one
// for records attempted before whose turn is yet to come.
int KtBacklog::wanted(const State& st) {
    const double now = core::monotonic_time();
    size_t due = st.records.size();
    for (const auto* queue : {&st.refused, &st.unreached}) {
        for (const Retry& r : *queue) {
            if (r.due > now) break;  // in the order of their turns
            ++due;
        }
    }
    if (due == 0) return st.refused.empty() && st.unreached.empty() ? 0 : 1;
    if (down(st)) return 1;
    const size_t senders = (due + kRecordsPerSender - 1) / kRecordsPerSender;
    return static_cast<int>(std::min(senders, static_cast<size_t>(sender_bound())));
}

// A record taken by a sender: one never attempted, or one KT refused.
struct KtBacklog::Job {
    py::object record;
    std::optional<exchange::KtUpload> upload;
    size_t bytes = 0;
};

size_t KtBacklog::add(py::handle record) {
    State& st = *state_;
    st.records.push_back(py::reinterpret_borrow<py::object>(record));
    st.bytes += record_bytes(record);
    const auto bound = static_cast<size_t>(std::max(0LL, core::settings().kt_backlog_bytes));
    size_t dropped = 0;
    // The records attempted before are the oldest, the refused ones first.
    for (auto* queue : {&st.refused, &st.unreached}) {
        while (st.bytes > bound && !queue->empty()) {
            st.bytes -= queue->front().bytes;
            queue->pop_front();
            ++dropped;
        }
    }
    while (st.bytes > bound && !st.records.empty()) {
        st.bytes -= record_bytes(st.records.front());
        st.records.pop_front();
        ++dropped;
    }
    count_held(st);
    return dropped;
}

void KtBacklog::send(exchange::KtTarget target, py::handle log) {
    State& st = *state_;
    st.target = std::move(target);
    st.log = py::reinterpret_borrow<py::object>(log);
    start_senders(state_);
}

void KtBacklog::start_senders(const std::shared_ptr<State>& state) {
    State& st = *state;
    while (st.senders < wanted(st)) {
        py::object body = py::cpp_function([state] { run_sender(state); });
        py::object thread = core::interp::threading_thread(py::arg("target") = body, py::arg("name") = "kt_sender");
        ++st.senders;
        try {
            thread.attr("start")();
        } catch (...) {
            --st.senders;
            throw;
        }
    }
}

// A record attempted before whose turn has come goes first, the one that
// has waited longest; while KT is down, a record not yet attempted does,
// so that a record KT refuses for good, or can never be reached with, keeps
// no sender from learning that KT takes the others again.
std::optional<KtBacklog::Job> KtBacklog::next_job(State& st) {
    std::optional<Job> job;
    const double now = core::monotonic_time();
    std::deque<Retry>* retried = nullptr;
    for (auto* queue : {&st.refused, &st.unreached}) {
        if (!queue->empty() && queue->front().due <= now && (!retried || queue->front().due < retried->front().due))
            retried = queue;
    }
    if (retried && (st.records.empty() || !down(st))) {
        Retry& r = retried->front();
        job = Job{py::object(), std::move(r.upload), r.bytes};
        retried->pop_front();
    } else if (!st.records.empty()) {
        const size_t bytes = record_bytes(st.records.front());
        job = Job{std::move(st.records.front()), std::nullopt, bytes};
        st.records.pop_front();
    } else {
        return job;
    }
    st.bytes -= job->bytes;
    ++st.in_attempt;
    return job;
}

void KtBacklog::retry(State& st, std::deque<Retry>& queue, exchange::KtUpload upload, size_t bytes, double wait) {
    queue.push_back(Retry{std::move(upload), bytes, core::monotonic_time() + wait * core::settings().wait_scale});
    st.bytes += bytes;
}

void KtBacklog::run_sender(const std::shared_ptr<State>& state) {
    State& st = *state;
    // However the thread ends, it no longer counts.
    struct Leaving {
        State& st;
        bool counted = true;
        void now() {
            if (counted) --st.senders;
            counted = false;
        }
        ~Leaving() { now(); }
    } leaving{st};
    py::object log = st.log;
    auto error = core::failure_of([&] {
        for (;;) {
            if (down(st) && st.senders > 1) {  // KT down keeps one sender
                leaving.now();
                return;
            }
            std::optional<Job> job = next_job(st);
            if (!job) {
                if ((st.refused.empty() && st.unreached.empty()) || st.senders > 1) {
                    leaving.now();  // before anything could let another sender decide
                    return;
                }
                core::sleep_for(1);  // the last sender waits for the retried records' turn
                continue;
            }
            exchange::KtTarget target;
            exchange::KtAttempt attempt{exchange::KtOutcome::Failed, ""};
            exchange::KtFate fate = exchange::KtFate::GivenUp;
            {
                struct Attempted {  // however the attempt ends, its record is no longer in one
                    State& st;
                    ~Attempted() {
                        --st.in_attempt;
                        count_held(st);
                    }
                } attempted{st};
                // The main loop may hand over new maps meanwhile: this attempt keeps its own.
                target = *st.target;
                log = st.log;
                exchange::KtUpload upload =
                    job->upload ? std::move(*job->upload) : exchange::kt_upload(job->record, log);
                job->record = py::object();
                attempt = exchange::attempt_upload(upload, target);
                fate = exchange::record_fate(upload.counts, attempt.outcome, exchange::KtCarrier::Backlog,
                                             st.link.takes_others());
                st.link.ended(attempt.outcome, st.senders, policy_now());
                switch (fate) {
                    case exchange::KtFate::Delivered: break;
                    case exchange::KtFate::Retried:
                        retry(st, st.refused, std::move(upload), job->bytes, exchange::kKtRetryWait);
                        break;
                    case exchange::KtFate::Kept:  // it waits as long as its sender's pause
                        retry(st, st.unreached, std::move(upload), job->bytes, exchange::kKtErrorPause);
                        break;
                    case exchange::KtFate::GivenUp:
                        ++st.given_up;
                        g_given_up.fetch_add(1, std::memory_order_relaxed);
                        break;
                }
            }
            exchange::say_attempt(target, attempt, fate, exchange::KtCarrier::Backlog, log);
            if (attempt.outcome == exchange::KtOutcome::Accepted) {
                // KT takes records: what waits may call for more senders.
                start_senders(state);
            } else if (down(st) && st.senders > 1) {
                leaving.now();
                return;
            }
            const double pause = st.link.pause_after(attempt.outcome, policy_now());
            if (pause > 0) core::sleep_for(pause);
        }
    });
    if (error) core::log_msg(log, "error", "api", core::fmt(exchange::kKtSenderFailed, {*error}));
}

}  // namespace orv::service
