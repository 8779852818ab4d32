#include "orv_core/ml_service/handler.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orv_core/core/bounds/json_check.hpp"
#include "orv_core/core/bounds/protocol.hpp"
#include "orv_core/core/bounds/request_buffer.hpp"
#include "orv_core/core/host/memory.hpp"
#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/held_bytes.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/server/admission.hpp"
#include "orv_core/core/server/connection.hpp"
#include "orv_core/core/settings/clock.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/settings/time_limit.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/state/message_rate.hpp"
#include "orv_core/core/state/shared_calls.hpp"
#include "orv_core/core/state/state.hpp"
#include "orv_core/core/text/text.hpp"
#include "orv_core/ml_service/handover.hpp"
#include "orv_core/ml_service/model_choice.hpp"
#include "orv_core/ml_service/server_view.hpp"
#include "orv_core/ml_service/worker_pool.hpp"
#include "orv_core/normalization/base64_decode.hpp"
#include "orv_core/openapi/inspection_client.hpp"
#include "orv_core/openapi/schema_selection.hpp"

namespace orv::ml_service {

namespace {

using core::guarded;
using core::kMinMemAvailableMb;
using core::kMinMembers;
using core::Reply;
using core::reply;

// Holds one unit of the analysis semaphore; gives it back exactly once.
class SemaphoreSlot {
public:
    SemaphoreSlot() : sem_(core::shared().ai_semaphore) { sem_.attr("acquire")(); }
    ~SemaphoreSlot() {
        try {
            sem_.attr("release")();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("releasing the analysis semaphore");
        }
    }

private:
    py::object sem_;
};

// What a connection takes when it is accepted: its thread, and room for a
// request of a few kilobytes (the firewall's usual size) with its text and
// its parse, so that such a request, once admitted, is always served.
constexpr size_t kConnectionShare = 128 << 10;
// Requests being read may take the budget up to this part of it (percent);
// the rest of the part for growth (three quarters) stays for the steps of
// requests already read: their text, parse, decoded zones and hand-over.
constexpr size_t kReadPercent = 60;
// The descriptors a connection holds: its socket and its thread's connection
// to the shared state's manager, and until its request has been replayed to
// the API firewall (or needs no replay), that replay's.
constexpr size_t kDescriptorsAdmitted = 3;
constexpr size_t kDescriptorsServing = 2;

class Request {
public:
    explicit Request(py::object self)
        : server_(self.attr("server")), view_(server_view(server_)), conn_(server_, self.attr("request")),
          log_(view_->log), debug_(view_->debug), share_(core::connection_share()),
          limits_(read_limits(server_, share_)) {}

    void handle() {
        // Every failure line of the request is bounded by the server's rates.
        core::ServingClient serving(server_);
        if (!intake()) return;
        guarded([&] { serve(); },
                [&](const std::string& error) {
                    failure("error", "ml", "ML: an error occurred while processing data: {}", error);
                    guarded([&] { send_error_reply(); }, [](const std::string&) {});
                });
    }

private:
    py::object server_;
    std::shared_ptr<const ServerView> view_;
    core::ClientConnection conn_;
    py::object log_;
    bool debug_;
    std::shared_ptr<core::ByteShare> share_;
    // What the parsed request holds of the share beyond the thread (its
    // parse's cost, then with its zones decoded).
    size_t held_ = 0;
    // What making the zones held as UTF-8 texts takes (their decoding).
    size_t as_texts_cost_ = 0;
    core::ReadLimits limits_;
    py::object jdata_, request_id_;
    std::string vhost_;  // as received, then as the model choice recomputes it
    std::string rid_;    // the request ID for messages (every request logs it), shortened as a peer text
    core::AnalysisMode analysis_mode_ = core::AnalysisMode::kModels;
    std::string oa_result_;
    py::bytes qw_resp_2_, qw_resp_3_, qw_resp_4_;

    // The server's `timeout` bounds each wait to write and the whole request
    // (however its bytes trickle in); the request's buffer grows only within
    // the connection's share.
    static core::ReadLimits read_limits(py::handle server, const std::shared_ptr<core::ByteShare>& share) {
        core::ReadLimits limits = core::server_read_limits(server);
        limits.total_seconds = limits.idle_seconds;
        // A buffer that finds no room waits for it within the same time.
        auto wait = core::room_wait();
        if (limits.total_seconds) wait = std::min(wait, core::time_limit_duration(*limits.total_seconds));
        limits.before_growing = [share, wait](size_t capacity) { core::cover_reading(*share, capacity, wait); };
        return limits;
    }

    // vhost_ for a message, shortened as a peer text: made only for a
    // message that is written.
    std::string vh() const { return core::shortened(vhost_); }
    void msg(const char* level, const char* category, const std::string& text) {
        core::log_msg(log_, level, category, text);
    }
    // A failure that a client causes on its connection, within the rate of
    // its kind (the template `tmpl`, filled with `value`, or as `text`
    // builds it, only when it is written).
    void failure(const char* level, const char* category, std::string_view tmpl, const std::string& value = "") {
        core::log_connection_failure(server_, log_, level, category, tmpl, [&] { return core::fmt(tmpl, {value}); });
    }
    void failure(const char* level, const char* category, std::string_view tmpl,
                 const std::function<std::string()>& text) {
        core::log_connection_failure(server_, log_, level, category, tmpl, text);
    }
    void send(py::handle data) {
        Py_buffer view;
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
        struct Release {
            Py_buffer* v;
            ~Release() { PyBuffer_Release(v); }
        } release{&view};
        conn_.send_all(std::string_view(static_cast<const char*>(view.buf), static_cast<size_t>(view.len)),
                       limits_.idle_seconds);
    }
    void send_error_reply() { send(py::bytes(core::kDynErrResponse.data(), core::kDynErrResponse.size())); }

    // Reads and parses the request; false when it has been answered already.
    bool intake() {
        bool parsed = false;
        guarded(
            [&] {
                py::object text;
                core::ReceivedText received;
                {
                    core::RequestBuffer data = conn_.read_request_buffer(limits_);
                    {
                        py::gil_scoped_release nogil;
                        received = core::check_received_text(data.view());
                    }
                    // Counted before either is made: the text beside the
                    // buffer, then beside its parse (the buffer goes first).
                    core::settle_request(*share_,
                                         std::max(data.capacity(), received.parse_cost) + received.decode_cost);
                    text = core::decode_utf8(data.view());
                    if (data.empty()) {
                        failure("info", "dyn", "ML: an empty data was received from Quelvar WAF");
                        send_error_reply();
                        return;
                    }
                }  // the buffer goes before the parse
                if (!received.json) {
                    // The peer's text is shortened and masked only for a message that is written.
                    constexpr std::string_view kNotJson =
                        "ML: an error occurred while processing request: data not in JSON format: {}";
                    core::log_connection_failure(server_, log_, "warn", "dyn", kNotJson,
                                                 [&] { return core::fmt(kNotJson, {core::shortened(text)}); });
                    send_error_reply();
                    return;
                }
                guarded([&] { jdata_ = core::interp::json_loads_fn(text), parsed = true; },
                        [&](const std::string& error) {
                            failure("error", "dyn", "ML: an error occurred while reading data in JSON format: {}", error);
                            send_error_reply();
                        });
                if (!parsed) return;
                // From here on the request holds its parse alone.
                text = py::object();
                held_ = received.parse_cost;
                core::settle_request(*share_, held_);
            },
            [&](const std::string& error) {
                parsed = false;
                failure("error", "dyn", "ML: an error occurred while receiving the request from Quelvar WAF: {}", error);
                guarded([&] { send_error_reply(); }, [](const std::string&) {});
            });
        return parsed;
    }

    void serve() {
        Py_ssize_t members = py::len(jdata_);
        if (members < kMinMembers) {
            failure("error", "dyn", "ML: invalid number of elements in JSON received from Quelvar WAF: {} element(s)",
                    std::to_string(members));
            send_error_reply();
            return;
        }
        py::object vhost;
        bool extracted = false;
        guarded(
            [&] {
                vhost = jdata_[py::str("vhost")];
                request_id_ = jdata_[py::str("request_id")];
                extracted = true;
            },
            [&](const std::string& error) {
                failure("error", "dyn", "ML: an error occurred while extracting vhost/request_id: {}", error);
                send_error_reply();
            });
        if (!extracted) return;
        rid_ = core::shortened(core::str_of(request_id_));
        vhost_ = core::str_of(vhost);
        msg("info", "dyn", core::fmt("Request {} ({}) received from Quelvar WAF", {rid_, vh()}));

        rename_member("blocked", "bt");
        rename_member("url", "uri");
        read_analysis_mode();
        build_fixed_replies();

        for (auto zone : core::kZones) decode_zone(py::str(zone.data(), zone.size()));

        bool names_read = true;
        py::object schema_name = openapi::select_schema_name(vhost, log_, names_read);
        if (!names_read && analysis_mode_ == core::AnalysisMode::kModelsAndOpenApi) {
            // The shared state did not give the schema names (the selection
            // has said why): the inspection asked for cannot be done.
            send(qw_resp_4_);
            return;
        }
        if (analysis_mode_ == core::AnalysisMode::kModelsAndOpenApi && py::bool_(schema_name)) {
            // The replay leaves the zones' UTF-8 kept with those that are
            // not ASCII, for as long as the request lives.
            zones_as_texts();
            const size_t zones_before = zones_held();
            core::settle_request(*share_, held_ + replay_cost());
            oa_result_ = core::utf8(openapi::oa_request_processing(schema_name, jdata_, request_id_, log_));
            held_ += std::max(zones_held(), zones_before) - zones_before;
            core::settle_request(*share_, held_);
        }
        // The replay's connection is closed, or was never needed.
        core::settle_descriptors(kDescriptorsServing);

        if (view_->is_predicting && py::bool_(view_->mlvh_list)) {
            bool answered = false;
            guarded([&] { answered = analyse(vhost, view_->mlvh_list, view_->models_vh); },
                    [&](const std::string& error) {
                        constexpr std::string_view kFailed = "ML: an error occurred while preprocessing request {}: {}";
                        failure("error", "ml", kFailed, [&] { return core::fmt(kFailed, {rid_, error}); });
                    });
            if (answered) return;
        }
        no_model_reply();
    }

    // Decodes one zone in place, the request's share following what it
    // holds: beside the request, the UTF-8 that reading the zone makes (kept
    // with a text that is not ASCII) and its decoding while it is decoded;
    // then, the zone's text gone, the decoded bytes (as much as their
    // storage takes, however few are left once the bytes that are no UTF-8
    // are dropped) and what is made of them; then that alone: the zone's
    // text, or its UTF-8 where the text would take more, until it is used as
    // a text (see zones_as_texts).
    void decode_zone(const py::str& name) {
        py::object zone = jdata_.attr("get")(name);
        const size_t zone_held = core::text_storage(zone);
        const core::Utf8Encoding read = core::utf8_encoding(zone);
        core::settle_request(*share_, held_ + read.kept + read.room + core::text_utf8_size(zone) / 4 * 3 + 8);
        std::string decoded = normalization::get_dyn_b64_v(jdata_, name, request_id_, log_);
        held_ -= std::min(held_, zone_held);
        zone = py::object();
        jdata_[name] = py::none();
        const core::Utf8Text text = core::utf8_text(decoded);
        const bool as_utf8 = text.size > decoded.size();
        core::settle_request(*share_, held_ + decoded.capacity() + (as_utf8 ? decoded.size() : text.decode_cost));
        py::object value = as_utf8 ? py::object(py::bytes(decoded)) : py::object(core::pystr(decoded));
        std::string().swap(decoded);
        jdata_[name] = value;
        held_ += core::text_storage(value);
        if (as_utf8) as_texts_cost_ += text.decode_cost;
        core::settle_request(*share_, held_);
    }

    // Makes the zones held as their UTF-8 texts, counted as they are made.
    void zones_as_texts() {
        if (!as_texts_cost_) return;
        const size_t before = zones_held();
        core::settle_request(*share_, held_ + as_texts_cost_);
        ml_service::zones_as_texts(jdata_);
        held_ += std::max(zones_held(), before) - before;
        as_texts_cost_ = 0;
        core::settle_request(*share_, held_);
    }

    py::object zone_of(std::string_view zone) const { return jdata_.attr("get")(py::str(zone.data(), zone.size())); }

    // What the replay to the API firewall takes beside the request: each
    // zone's UTF-8 (kept with a text that is not ASCII, and the encoder's
    // room while it is made) and up to four times it in copies (one, and
    // three bytes a byte where it is escaped into the URL).
    size_t replay_cost() const {
        size_t cost = 0, room = 0;
        for (auto name : core::kZones) {
            py::object zone = zone_of(name);
            const core::Utf8Encoding read = core::utf8_encoding(zone);
            cost += read.kept + 4 * core::text_utf8_size(zone);
            room = std::max(room, read.room);
        }
        return cost + room;
    }
    // What the zones' texts hold, with the UTF-8 kept with them.
    size_t zones_held() const {
        size_t held = 0;
        for (auto name : core::kZones) held += core::text_storage(zone_of(name));
        return held;
    }

    void rename_member(const char* old_name, const char* name) {
        py::str o(old_name);
        if (!jdata_.contains(o)) return;
        jdata_[py::str(name)] = jdata_[o];
        jdata_.attr("pop")(o);
    }

    void read_analysis_mode() {
        py::object mode = py::int_(static_cast<int>(core::AnalysisMode::kModels));
        guarded(
            [&] {
                py::object value = jdata_[py::str("analysis_mode")];
                // int(): texts of integers, fractions truncated, true and false as 1 and 0.
                PyObject* number = PyNumber_Long(value.ptr());
                if (!number) throw py::error_already_set();
                mode = py::reinterpret_steal<py::object>(number);
            },
                [&](const std::string& error) {
                    failure("error", "dyn", "An error occurred while extracting analysis_mode: {}", error);
                });
        using core::AnalysisMode;
        if (mode.equal(py::int_(static_cast<int>(AnalysisMode::kModelsAndOpenApi)))) {
            analysis_mode_ = AnalysisMode::kModelsAndOpenApi;
        } else {
            if (!mode.equal(py::int_(static_cast<int>(AnalysisMode::kModels)))) {
                constexpr std::string_view kUnknown = "ML: an error occurred while processing analysis_mode: {}";
                failure("error", "dyn", kUnknown,
                        [&] { return core::fmt(kUnknown, {core::shortened(core::str_of(mode))}); });
            }
            analysis_mode_ = AnalysisMode::kModels;
        }
    }

    void build_fixed_replies() {
        if (!PyUnicode_Check(request_id_.ptr()))
            throw py::type_error(core::py_errors::unsupported_plus_text(request_id_));
        // Strict UTF-8, as the interpreter's encoder: a lone surrogate cannot form a reply.
        py::bytes encoded = py::reinterpret_steal<py::bytes>(PyUnicode_AsUTF8String(request_id_.ptr()));
        if (!encoded) throw py::error_already_set();
        std::string rid(encoded);
        qw_resp_2_ = py::bytes(reply(rid, Reply::k2NoModel));
        qw_resp_3_ = py::bytes(reply(rid, Reply::k3Failed));
        qw_resp_4_ = py::bytes(reply(rid, Reply::k4NotPossible));
    }

    // Chooses the model pair and runs the worker; true when a reply was sent.
    bool analyse(py::handle orig_vhost, py::handle mlvh_list, py::handle models_vh) {
        std::vector<std::string> entries;
        for (py::handle v : mlvh_list) entries.push_back(core::utf8(v));
        if (!PyUnicode_Check(orig_vhost.ptr()))
            throw py::type_error(core::py_errors::no_attribute(orig_vhost, "replace"));
        ModelChoice choice = choose_entry(entries, core::utf8(orig_vhost));
        vhost_ = std::move(choice.vhost);
        py::object ml_vhost;
        if (choice.entry) {
            py::str v = core::pystr(entries[*choice.entry]);
            if (models_vh.attr("__contains__")(v).cast<bool>()) {
                ml_vhost = v;
                if (debug_)
                    msg("debug", "ml",
                        core::fmt("Models {} was applied: request {}, server: {}",
                                  {core::shortened(entries[*choice.entry]), rid_, vh()}));
            }
        }
        if (!ml_vhost) {
            msg("info", "ml", core::fmt("No models was applied: request {}, server: {}", {rid_, vh()}));
            return false;
        }
        py::object idx = models_vh.attr("index")(ml_vhost);
        py::object rf = view_->rf[idx];
        py::object vect = view_->vect[idx];

        if (!wait_for_memory()) {
            send(qw_resp_4_);
            return true;
        }
        guarded([&] { run_worker(ml_vhost, idx, rf, vect); },
                [&](const std::string& error) {
                    constexpr std::string_view kFailed =
                        "ML: an error occurred while submitting request {} ({} MB memory available): {}";
                    failure("error", "ml", kFailed, [&] {
                        long long mem = core::get_available_memory(log_);
                        return core::fmt(kFailed, {rid_, std::to_string(mem), error});
                    });
                    send(qw_resp_4_);
                });
        return true;
    }

    bool wait_for_memory() {
        for (int cnt = 0;;) {
            bool enough;
            {
                py::gil_scoped_release nogil;
                enough = core::check_available_memory(kMinMemAvailableMb, rid_, log_).has_value();
            }
            if (enough) return true;
            ++cnt;
            core::sleep_for(10);
            if (cnt > 3) return false;
        }
    }

    void run_worker(py::handle ml_vhost, py::handle idx, py::handle rf, py::handle vect) {
        SemaphoreSlot slot;
        // A worker needs the shared state (the false-positive table, the
        // training records, its log): none is started once it is lost.
        if (core::shared_state_lost()) throw core::SharedStateLost();
        if (debug_)
            msg("debug", "ml",
                core::fmt("Request {} ({}) submitted for processing by behavioral model {}",
                          {rid_, vh(), core::shortened(core::str_of(ml_vhost))}));
        // The bound of 60 one-second checks, kept as a deadline; the worker's
        // end is seen at once. It counts from the worker's start on, a wait
        // for a worker forked ahead included.
        auto bound = std::chrono::duration<double>(core::kAiProcessingTimeout * core::settings().wait_scale);
        auto deadline = Worker::Clock::now() + std::chrono::duration_cast<Worker::Clock::duration>(bound);
        auto borrow = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
        // The hand-over writes the request out once more (pickled, its
        // texts' UTF-8 then kept with them), or, for a worker forked now,
        // makes the zones held as UTF-8 texts; the worker has its own copy
        // after it, and the request goes with all it holds.
        core::settle_request(*share_, held_ + std::max(core::written_size(jdata_).pickling_peak(), as_texts_cost_));
        std::unique_ptr<Worker> worker = start_worker(
            server_,
            {jdata_, request_id_, core::pystr(vhost_), qw_resp_3_, qw_resp_4_, core::pystr(oa_result_),
             borrow(ml_vhost), borrow(rf), borrow(vect), log_, debug_, borrow(idx)},
            deadline);
        jdata_ = py::object();
        held_ = 0;
        core::settle_request(*share_, held_);
        std::optional<int> code = worker->wait_until(deadline);
        if (!code) {
            send(qw_resp_4_);
            constexpr std::string_view kTimedOut =
                "ML: a timeout occurred while processing request {} ({}) by behavioral model";
            failure("error", "ml", kTimedOut, [&] { return core::fmt(kTimedOut, {rid_, vh()}); });
            worker->terminate();
            return;
        }
        if (*code != 0)
            throw std::runtime_error("the analysis worker ended with exit code " + std::to_string(*code));
        py::object resp = worker->reply();
        if (!py::bool_(resp)) {
            constexpr std::string_view kEmpty =
                "ML: an empty data has been received from queue while processing request {} ({}) by behavioral model";
            failure("error", "ml", kEmpty, [&] { return core::fmt(kEmpty, {rid_, vh()}); });
            resp = qw_resp_4_;
        }
        send(resp);
    }

    void no_model_reply() {
        guarded(
            [&] {
                if (analysis_mode_ == core::AnalysisMode::kModelsAndOpenApi && !oa_result_.empty()) {
                    msg("info", "openapi",
                        core::fmt("Request {} ({}) processing result: blocked by OpenAPI inspection", {rid_, vh()}));
                    send(py::bytes(reply(core::utf8(request_id_), Reply::k5BlockedByApi, {oa_result_})));
                } else {
                    send(qw_resp_2_);
                    msg("info", "ml", core::fmt("Request {} ({}) processing result: no models", {rid_, vh()}));
                }
            },
            [&](const std::string& error) {
                send(qw_resp_2_);
                constexpr std::string_view kFailed =
                    "ML: an error occurred while processing result \"2\" for request {} ({}): {}";
                failure("error", "ml", kFailed, [&] { return core::fmt(kFailed, {rid_, vh(), error}); });
            });
    }
};

}  // namespace

void make_budget(py::handle server) {
    core::AdmissionRules rules{static_cast<size_t>(std::max(0LL, core::settings().max_held_bytes)),
                               kConnectionShare, "the analysis connections",
                               "ML: an error occurred while receiving the request from Quelvar WAF: {}", "dyn"};
    rules.read_percent = kReadPercent;
    // Three quarters of the descriptors the process has for connections.
    rules.descriptors_per_connection = kDescriptorsAdmitted;
    rules.descriptor_percent = 75;
    core::make_admission(server, std::move(rules));
}

void handle(py::object self) { Request(self).handle(); }

}  // namespace orv::ml_service
