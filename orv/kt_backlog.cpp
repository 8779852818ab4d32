#include "orv/kt_backlog.hpp"

#include <algorithm>

#include "orv/runtime.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/settings.hpp"

namespace orv::service {

namespace {

// What a waiting record holds in memory: its text's storage and its object.
size_t record_bytes(py::handle record) {
    constexpr size_t kObject = 64;
    if (!PyUnicode_Check(record.ptr())) return kObject;
    return static_cast<size_t>(PyUnicode_GET_LENGTH(record.ptr())) * PyUnicode_KIND(record.ptr()) + kObject;
}

}  // namespace

size_t KtBacklog::add(py::handle record) {
    State& st = *state_;
    st.records.push_back(py::reinterpret_borrow<py::object>(record));
    st.bytes += record_bytes(record);
    const auto bound = static_cast<size_t>(std::max(0LL, core::settings().kt_backlog_bytes));
    size_t dropped = 0;
    while (st.bytes > bound && !st.records.empty()) {
        st.bytes -= record_bytes(st.records.front());
        st.records.pop_front();
        ++dropped;
    }
    return dropped;
}

void KtBacklog::send(py::tuple sender_args) {
    state_->sender_args = std::move(sender_args);
    if (state_->sending || state_->records.empty()) return;
    std::shared_ptr<State> state = state_;
    py::object target = py::cpp_function([state] { run_sender(state); });
    py::object thread = core::interp::threading_thread(py::arg("target") = target, py::arg("name") = "kt_sender");
    state_->sending = true;
    try {
        thread.attr("start")();
    } catch (...) {
        state_->sending = false;
        throw;
    }
}

void KtBacklog::run_sender(const std::shared_ptr<State>& state) {
    // Whatever ends the thread, the next cycle may start another.
    struct Done {
        State& st;
        ~Done() { st.sending = false; }
    } done{*state};
    for (;;) {
        if (state->records.empty()) return;
        py::list batch(state->records.size());
        for (size_t i = 0; i < batch.size(); ++i) batch[i] = std::move(state->records[i]);
        state->records.clear();
        state->bytes = 0;
        bound("kt_sender")(batch, *state->sender_args);
    }
}

}  // namespace orv::service
