#include "orv/kt_backlog.hpp"

#include <algorithm>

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

int sender_bound() { return std::max(1, core::settings().kt_senders); }

}  // namespace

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
    // The refused records are the oldest.
    while (st.bytes > bound && !st.refused.empty()) {
        st.bytes -= st.refused.front().bytes;
        st.refused.pop_front();
        ++dropped;
    }
    while (st.bytes > bound && !st.records.empty()) {
        st.bytes -= record_bytes(st.records.front());
        st.records.pop_front();
        ++dropped;
    }
    return dropped;
}

void KtBacklog::send(exchange::KtTarget target, py::handle log) {
    State& st = *state_;
    st.target = std::move(target);
    st.log = py::reinterpret_borrow<py::object>(log);
    // A sender for each record waiting, and one for the refused records
    // when none runs.
    size_t work = st.records.size() + (st.senders == 0 && !st.refused.empty() ? 1 : 0);
    std::shared_ptr<State> state = state_;
    for (; work > 0 && st.senders < sender_bound(); --work) {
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

std::optional<KtBacklog::Job> KtBacklog::next_job(State& st) {
    std::optional<Job> job;
    if (!st.refused.empty() && st.refused.front().due <= core::monotonic_time()) {
        Refused& r = st.refused.front();
        job = Job{py::object(), std::move(r.upload), r.bytes};
        st.refused.pop_front();
    } else if (!st.records.empty()) {
        const size_t bytes = record_bytes(st.records.front());
        job = Job{std::move(st.records.front()), std::nullopt, bytes};
        st.records.pop_front();
    } else {
        return job;
    }
    st.bytes -= job->bytes;
    return job;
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
            std::optional<Job> job = next_job(st);
            if (!job) {
                if (st.refused.empty() || st.senders > 1) {
                    leaving.now();  // before anything could let another sender decide
                    return;
                }
                core::sleep_for(1);  // the last sender waits for the refused records' turn
                continue;
            }
            // The main loop may hand over new maps meanwhile: this attempt keeps its own.
            const exchange::KtTarget target = *st.target;
            log = st.log;
            exchange::KtUpload upload = job->upload ? std::move(*job->upload) : exchange::kt_upload(job->record, log);
            job->record = py::object();
            bool accepted = false;
            double pause = 0;
            auto failed = core::failure_of([&] {
                switch (exchange::post_upload(upload, target, log)) {
                    case exchange::KtAnswer::Accepted: accepted = true; break;
                    case exchange::KtAnswer::Dropped: break;
                    case exchange::KtAnswer::Refused: {
                        double due = core::monotonic_time() + exchange::kKtRetryWait * core::settings().wait_scale;
                        st.refused.push_back(Refused{std::move(upload), job->bytes, due});
                        st.bytes += job->bytes;
                        break;
                    }
                }
            });
            if (failed) {  // the record is dropped
                exchange::say_upload_failed(target, *failed, log);
                pause = exchange::kKtErrorPause;
            }
            st.failures_in_a_row = accepted ? 0 : st.failures_in_a_row + 1;
            // Every sender's last attempt failed: KT refuses everything, or
            // cannot be reached.
            if (st.failures_in_a_row >= sender_bound()) pause = exchange::kKtRetryWait;
            if (pause > 0) core::sleep_for(pause);
        }
    });
    if (error) core::log_msg(log, "error", "api", core::fmt(exchange::kKtSenderFailed, {*error}));
}

}  // namespace orv::service
