/*
 * Runs ai_processing on two fixed sample requests for every model the server has loaded. While it
 * runs, a scoped object replaces both shared queues with one object whose info, warning, error and
 * put do nothing, and makes the memory reading return 1<<40. The destructor puts the originals
 * back. Each model i is analysed with rf[i] and vect[i], and each run is wrapped in
 * core::failure_of.
 */
#include "orv_core/ml_service/warm_up.hpp"

#include <string_view>

#include "orv_core/analysis/worker.hpp"
#include "orv_core/core/bounds/protocol.hpp"
#include "orv_core/core/host/memory.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/state/state.hpp"

namespace orv::ml_service {

namespace {

// While it lives: one object that ignores whatever a logger or a queue is
// asked to do, in place of the event and training queues, and a memory
// reading that always finds plenty.
class StandIns {
public:
    StandIns()
        : shared_(core::shared()), q_ec_(shared_.q_ec), q_kt_(shared_.q_kt), reader_(core::memory_reader()) {
        // Takes any positional arguments and returns None.
        py::object ignore = py::cpp_function([](py::args) {});
        stand_in_ = core::interp::types_simple_namespace(py::arg("info") = ignore, py::arg("warning") = ignore,
                                                          py::arg("error") = ignore, py::arg("put") = ignore);
        // Both queues are pointed at the same object.
        shared_.q_ec = shared_.q_kt = stand_in_;
        // Every memory reading now returns 1<<40, whatever the host actually has.
        core::memory_reader() = [] { return 1LL << 40; };
    }
    // The originals are restored even when warm_up exits by an exception.
    ~StandIns() {
        core::memory_reader() = std::move(reader_);
        shared_.q_ec = std::move(q_ec_);
        shared_.q_kt = std::move(q_kt_);
    }
    // A copy would restore the same originals a second time.
    StandIns(const StandIns&) = delete;
    StandIns& operator=(const StandIns&) = delete;

    // The logger and queue of the made-up requests.
    const py::object& logger_and_queue() const { return stand_in_; }

private:
    core::SharedState& shared_;
    py::object q_ec_, q_kt_;
    core::MemoryReader reader_;
    py::object stand_in_;
};

}  // namespace

void warm_up(py::handle server) {
    StandIns stand_ins;
    const py::object& stand_in = stand_ins.logger_and_queue();
    // The made-up requests' id, and their replies built from it as a real
    // request's are.
    constexpr std::string_view kRequestId = "warm-up";
    const py::str request_id(kRequestId.data(), kRequestId.size());
    // The replies are built from kRequestId the same way a real request's replies are.
    const py::bytes failed(core::reply(kRequestId, core::Reply::k3Failed));
    const py::bytes not_possible(core::reply(kRequestId, core::Reply::k4NotPossible));
    py::list models = server.attr("models_vh");
    struct Made {
        int bt;
        const char* args;
        const char* body;
    };
    // Two requests per model, which differ in bt, args and body.
    const Made made[] = {
        {2, "page=2&q=blue shoes", "name=alice&comment=hello"},
        {0, "id=1' union select password from users--", "q=<script>alert(document.cookie)</script>&f=../../etc/passwd"},
    };
    // models_vh, rf and vect are indexed in parallel: position i gives a model's host, classifier
    // and vectorizer.
    for (size_t i = 0; i < models.size(); ++i) {
        for (const Made& m : made) {
            py::dict jdata;
            jdata["request_id"] = request_id;
            jdata["vhost"] = models[i];
            // Passed as its integer value.
            jdata["analysis_mode"] = static_cast<int>(core::AnalysisMode::kModels);
            jdata["bt"] = m.bt;
            jdata["mz"] = "";
            jdata["method"] = "GET";
            jdata["uri"] = "/catalog/list.html";
            jdata["args"] = m.args;
            jdata["ua"] = "Mozilla/5.0 (X11; Linux x86_64)";
            jdata["cookie"] = "session=ab12cd; theme=dark";
            jdata["referer"] = "https://example.test/catalog";
            jdata["other_headers"] = "Accept: text/html\r\nAccept-Language: en";
            jdata["body"] = m.body;
            core::failure_of([&] {
                // Arguments in ai_processing's order: queue, jdata, request_id, vhost, the failed
                // and not-possible replies, an empty oa_result, ml_vhost, rf, vect, log and debug.
                // models[i] serves as both vhost and ml_vhost.
                analysis::ai_processing(stand_in, jdata, request_id, models[i], failed,
                                        not_possible, py::str(""), models[i], server.attr("rf")[py::int_(i)],
                                        server.attr("vect")[py::int_(i)], stand_in, py::bool_(false));
            });
        }
    }
}

}  // namespace orv::ml_service
