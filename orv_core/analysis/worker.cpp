/*
 * Runs one request through the behavioral model in the worker process. ai_processing moves its
 * arguments into a RequestState and calls run under a guard. run copies jdata and looks for a
 * multipart boundary when there is a body. It then normalizes the zones, prepares and analyses
 * each zone in kZones order, collects the hit zones and hands over to finish_request. A failed
 * zone analysis answers with qw_resp_4 and stops, and any exception is logged and answered with
 * qw_resp_3.
 */
#include "orv_core/analysis/worker.hpp"

#include <string>

#include "orv_core/analysis/attack_analysis.hpp"
#include "orv_core/analysis/request_state.hpp"
#include "orv_core/analysis/verdict.hpp"
#include "orv_core/analysis/zone_preparation.hpp"
#include "orv_core/core/bounds/protocol.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/text/text.hpp"
#include "orv_core/normalization/multipart.hpp"
#include "orv_core/normalization/zone_normalizer.hpp"

namespace orv::analysis {

namespace {

// Every zone normalized in place; a zone whose normalization fails keeps its
// decoded text.
void normalize_zones(RequestState& st, const std::string& boundary) {
    for (auto zone_name : core::kZones) {
        std::string z(zone_name);
        guarded(
            [&] {
                py::str zone(z);
                py::object data = st.jdata[zone];
                // Only zones longer than kShortTextLength are normalized; shorter ones keep their
                // text.
                if (py::len(data) > core::kShortTextLength) {
                    std::string text = core::utf8(data), normalized;
                    {
                        // The GIL is released only around the normalization call; the zone is read
                        // and the result stored while it is held.
                        py::gil_scoped_release nogil;
                        normalized =
                            normalization::req_data_normalization(z, text, !boundary.empty(), st.log, st.debug);
                    }
                    st.jdata[zone] = core::pystr(normalized);
                }
            },
            [&](const std::string& err) {
                // One zone's failure is logged and the loop goes on with the next zone.
                st.fail("error", "parsing", "An error occurred during data normalization in {}: {}",
                        {z, err});
            });
    }
}

// The multipart boundary named by the (decoded) other header lines.
std::string boundary_of(const RequestState& st) {
    return normalization::is_boundary(py::object(st.jdata["other_headers"]), st.log);
}

// The request's steps up to and including the reply on q.
void run(RequestState& st) {
    if (st.debug)
        st.say("debug", "ml",
               core::fmt("Request {} ({}) is being prepared for processing by behavioral models",
                         {st.rid, st.vh}));
    // ml_r and ml_rd are reset before any zone runs, so values left in st cannot leak into this
    // request's verdict.
    st.ml_r = 0;
    st.ml_rd.clear();
    st.mz = st.jdata["mz"];
    st.orig_jdata = st.jdata.attr("copy")();

    std::string boundary;
    // A boundary is looked up only for a non-empty body; otherwise it stays empty and
    // normalization is told that none exists.
    if (py::len(st.jdata["body"]) != 0) boundary = boundary_of(st);

    normalize_zones(st, boundary);
    if (st.debug)
        st.say("info", "ml",
               core::fmt("Request {} ({}) is processing by behavioral model", {st.rid, st.vh}));

    for (auto zone_name : core::kZones) {
        std::string z(zone_name);
        if (st.debug)
            st.say("debug", "ml",
                   core::fmt("Request {} ({}) is processing in zone {}", {st.rid, st.vh, z}));
        // Each zone's entry starts at 0 before it is analysed, so ml_rd keeps the order in which
        // zones were reached while analyse_zone may set the value to 1.
        st.ml_rd.emplace_back(z, 0);
        py::list data_list = prepare_zone(st, z, boundary);
        // A false result ends the whole request: qw_resp_4 goes on q and no verdict or training
        // record follows.
        if (!analyse_zone(st, z, data_list)) {
            st.q.attr("put")(st.qw_resp_4);
            return;
        }
    }
    // The maps are not needed any more; the false-positive step may be long.
    st.rf = py::none();
    st.vect = py::none();

    st.ml_z.clear();
    // Any entry marked 1 sets ml_r to 1 and adds its zone to ml_z. Two hit zones, for example,
    // appear in ml_z in the order they were reached.
    for (const auto& [z, hit] : st.ml_rd) {
        if (hit == 1) {
            st.ml_r = 1;
            st.ml_z.push_back(z);
        }
    }
    finish_request(st);
}

}  // namespace

void ai_processing(py::object q, py::object jdata, py::object request_id, py::object vhost,
                   py::object qw_resp_3, py::object qw_resp_4, py::object oa_result,
                   py::object ml_vhost, py::object rf, py::object vect, py::object log,
                   py::object debug) {
    RequestState st;
    st.q = std::move(q);
    st.jdata = std::move(jdata);
    st.request_id = std::move(request_id);
    st.vhost = std::move(vhost);
    st.qw_resp_3 = std::move(qw_resp_3);
    st.qw_resp_4 = std::move(qw_resp_4);
    st.oa_result = std::move(oa_result);
    st.ml_vhost = std::move(ml_vhost);
    st.rf = std::move(rf);
    st.vect = std::move(vect);
    st.log = std::move(log);
    // rid and vh are computed outside the guard, so the error messages can use them even when the
    // debug check fails.
    st.rid = core::shown_value(st.request_id);
    st.vh = core::shown_value(st.vhost);

    guarded(
        [&] {
            // debug is evaluated inside the guard, so a value whose truth test raises is reported
            // and answered like any other error.
            st.debug = truth(debug);
            run(st);
        },
        [&](const std::string& err) {
            st.fail("error", "ml", "An error occurred while processing request {} ({}) by behavioral model: {}",
                    {st.rid, st.vh, err});
            // The fallback put is guarded as well: if it fails, a second log line is written and
            // nothing reaches the caller.
            guarded([&] { st.q.attr("put")(st.qw_resp_3); },
                    [&](const std::string& put_err) {
                        st.fail("error", "ml", "An error occurred while putting response \"3\" to the queue for "
                                "request {} ({}): {}",
                                {st.rid, st.vh, put_err});
                    });
        });
}

}  // namespace orv::analysis
