/*
 * Analyses one zone of a request, with every step's state in the shared RequestState. analyse_zone
 * first checks the available memory. It then has model_hits run the zone's own vectorizer and
 * model through attack_analysis. not_white_listed drops the hits that the white list clears. Last,
 * record_zone_result marks the zone's newest ml_rd entry and, when hits remain, puts them in jdata
 * in place of the zone's text. Failures are logged through st and leave the zone with no hits
 * rather than reaching the caller.
 */
#include "orv_core/analysis/attack_analysis.hpp"

#include <ctime>
#include <optional>
#include <vector>

#include "orv_core/analysis/zone_items.hpp"
#include "orv_core/core/bounds/protocol.hpp"
#include "orv_core/core/host/memory.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/state/message_rate.hpp"
#include "orv_core/core/text/text.hpp"
#include "orv_core/normalization/white_list.hpp"

namespace orv::analysis {

namespace interp = core::interp;

py::tuple attack_analysis(py::handle rf, py::handle vect, py::handle request_id, py::handle vhost,
                          py::handle z, py::handle data_list, py::handle log, py::handle debug) {
    // The message is built inside a callable; an "error" hands the template and that callable to
    // log_client_failure, while any other level logs the built text at once.
    auto say = [&](const char* level, const char* tmpl, const std::string* err = nullptr) {
        auto text = [&] {
            std::string rid = core::shown_value(request_id), vh = core::shown_value(vhost),
                        zn = core::shown_value(z);
            return err ? core::fmt(tmpl, {rid, vh, zn, *err}) : core::fmt(tmpl, {rid, vh, zn});
        };
        if (std::string_view(level) == "error")  // a failure the request causes
            core::log_client_failure(log, level, "ml", tmpl, text);
        else
            core::log_msg(log, level, "ml", text());
    };

    bool res = false;
    py::list res_list;
    guarded(
        [&] {
            if (truth(debug)) say("debug", "Transforming data of request {} ({}) in zone {}");
            py::object h = vect.attr("transform")(data_list);
            if (truth(debug)) say("debug", "Predicting data of request {} ({}) in zone {}");
            py::object y = rf.attr("predict")(h);
            if (truth(debug))
                say("debug", "Transformed and predicted data of request {} ({}) in zone {}");
            // A sum above 0 means at least one prediction is positive. For example, y = [0, 1, 0,
            // 1] sums to 2, np.where(y == 1) gives positions 1 and 3, and the result is (True,
            // [data_list[1], data_list[3]]).
            py::object total = interp::builtins_sum(y);
            // PyObject_RichCompareBool returns -1 when the comparison itself raises, which is
            // turned back into the pending Python error.
            int gt = PyObject_RichCompareBool(total.ptr(), py::int_(0).ptr(), Py_GT);
            if (gt < 0) throw py::error_already_set();
            if (gt) {
                res = true;
                py::object is_one = py::reinterpret_steal<py::object>(
                    PyObject_RichCompare(interp::numpy_array(y).ptr(), py::int_(1).ptr(), Py_EQ));
                if (!is_one) throw py::error_already_set();
                py::object attack_idx = interp::numpy_where(is_one)[py::int_(0)];
                for (py::handle pos : attack_idx) res_list.append(data_list[pos]);
            }
        },
        [&](const std::string& err) {
            say("error", "An error occurred while predicting data of request {} ({}) in zone {}: {}",
                &err);
        });
    // Logged even after a failure, which has already been logged as an error above.
    if (truth(debug)) say("debug", "Predicted data of request {} ({}) in zone {}");
    return py::make_tuple(py::bool_(res), res_list);
}

namespace {

// The items the zone's model flags, or nothing when it flags none. Errors
// reach the caller.
std::optional<py::object> model_hits(RequestState& st, const std::string& z, const py::list& data_list) {
    if (st.debug)
        st.say("debug", "ml",
               core::fmt("Request {} ({}) is processing by behavioral model in zone {}", {st.rid, st.vh, z}));
    py::str zone(z);
    // Indexing by a zone that the model mappings lack raises here, before attack_analysis runs;
    // the error reaches analyse_zone's guard.
    py::object rf_z = st.rf[zone];
    py::object vect_z = st.vect[zone];
    py::tuple ret = attack_analysis(rf_z, vect_z, st.request_id, st.vhost, zone, data_list, st.log,
                                    py::bool_(st.debug));
    if (!truth(ret[0])) return std::nullopt;
    return py::object(ret[1]);
}

// The hits the white list does not clear; none after a logged failure.
std::vector<std::string> not_white_listed(RequestState& st, const std::string& z, py::handle hits) {
    std::vector<std::string> kept;
    guarded(
        [&] {
            if (st.debug)
                st.say("debug", "ml", core::fmt("WL is applying to request {} ({}) in zone {}", {st.rid, st.vh, z}));
            // Timed in whole seconds, so the warning needs a difference of at least 2. For
            // example, a start at 10:00:00.9 and an end at 10:00:02.1 give 2 and a warning.
            long sts = static_cast<long>(std::time(nullptr));
            std::vector<std::string> items;
            for (py::handle item : hits) {
                std::string text = core::utf8(item);
                if (!normalization::is_wl_zone(text, z)) items.push_back(std::move(text));
            }
            // Assigned only once every item is filtered, so a failure part-way through leaves the
            // result empty.
            kept = std::move(items);
            long dts = static_cast<long>(std::time(nullptr)) - sts;
            if (dts > 1)
                st.fail("warn", "ml", "Applying WL to request {} ({}) in zone {} was {} sec.",
                        {st.rid, st.vh, z, std::to_string(dts)});
            if (st.debug)
                st.say("debug", "ml",
                       core::fmt("WL has been applied to request {} ({}) in zone {}", {st.rid, st.vh, z}));
        },
        [&](const std::string& err) {
            st.fail("error", "ml", "An error occurred while applying WL to request {} ({}) in zone {}: {}",
                    {st.rid, st.vh, z, err});
        });
    return kept;
}

// The zone's result: its hits in place of its text, or no hit.
void record_zone_result(RequestState& st, const std::string& z, const std::vector<std::string>& attack_data) {
    std::string z_res_desc;
    if (!attack_data.empty()) {
        // The caller must already have appended this zone's entry to ml_rd: only the last entry is
        // marked, 1 for hits and 0 for none.
        st.ml_rd.back().second = 1;
        // For example, hits "a", "", "a" and "b" store the two texts a and b joined by CRLF as the
        // zone's value.
        st.jdata[py::str(z)] = core::pystr(join(distinct_non_empty(attack_data), "\r\n"));
        z_res_desc = "anomaly detected";
    } else {
        st.ml_rd.back().second = 0;
        z_res_desc = "no anomaly detected";
    }
    if (st.debug)
        st.say("debug", "ml",
               core::fmt("Analysis of request {} is completed in zone {}: {}", {st.rid, z, z_res_desc}));
}

}  // namespace

// Returns false only when the memory check fails, and then records nothing for the zone. An empty
// data_list skips the model and is recorded as no anomaly, as is any logged failure.
bool analyse_zone(RequestState& st, const std::string& z, const py::list& data_list) {
    if (!truth(core::check_available_memory(py::int_(core::kMinMemAvailableMb), st.request_id, st.log)))
        return false;
    std::vector<std::string> attack_data;
    if (!data_list.empty()) {
        guarded(
            [&] {
                if (auto hits = model_hits(st, z, data_list)) attack_data = not_white_listed(st, z, *hits);
                if (st.debug)
                    st.say("debug", "ml",
                           core::fmt("Request {} ({}) has been processed by behavioral model in zone {}",
                                     {st.rid, st.vh, z}));
            },
            [&](const std::string& err) {
                st.fail("error", "ml", "An error occurred while processing request {} ({}) by behavioral model in zone "
                        "{}: {}",
                        {st.rid, st.vh, z, err});
            });
    }
    record_zone_result(st, z, attack_data);
    return true;
}

}  // namespace orv::analysis
