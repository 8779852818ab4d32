#include "orv_core/analysis/attack_analysis.hpp"

#include <ctime>
#include <vector>

#include "orv_core/analysis/zone_items.hpp"
#include "orv_core/core/log.hpp"
#include "orv_core/core/memory.hpp"
#include "orv_core/core/interp.hpp"
#include "orv_core/core/pystr.hpp"
#include "orv_core/ml_service/protocol.hpp"
#include "orv_core/normalization/white_list.hpp"

namespace orv::analysis {

namespace interp = core::interp;

py::tuple attack_analysis(py::handle rf, py::handle vect, py::handle request_id, py::handle vhost,
                          py::handle z, py::handle data_list, py::handle log, py::handle debug) {
    auto say = [&](const char* level, const char* tmpl, const std::string* err = nullptr) {
        std::string rid = printable(request_id), vh = printable(vhost), zn = printable(z);
        std::string text = err ? core::fmt(tmpl, {rid, vh, zn, *err}) : core::fmt(tmpl, {rid, vh, zn});
        core::log_msg(log, level, "ml", text);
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
            py::object total = interp::builtins_sum(y);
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
    if (truth(debug)) say("debug", "Predicted data of request {} ({}) in zone {}");
    return py::make_tuple(py::bool_(res), res_list);
}

bool analyse_zone(RequestState& st, const std::string& z, const py::list& data_list) {
    if (!truth(core::check_available_memory(py::int_(ml_service::kMinMemAvailableMb), st.request_id, st.log))) return false;

    py::str zone(z);
    int ml_rd_cnt = 0;
    std::vector<std::string> attack_data;
    if (!data_list.empty()) {
        guarded(
            [&] {
                if (st.debug)
                    st.say("debug", "ml",
                           core::fmt("Request {} ({}) is processing by behavioral model in zone {}",
                                     {st.rid, st.vh, z}));
                py::object rf_z = st.rf[zone];
                py::object vect_z = st.vect[zone];
                py::tuple ret = attack_analysis(rf_z, vect_z, st.request_id, st.vhost, zone,
                                                data_list, st.log, py::bool_(st.debug));
                if (truth(ret[0])) {
                    std::vector<std::string> data;
                    guarded(
                        [&] {
                            if (st.debug)
                                st.say("debug", "ml",
                                       core::fmt("WL is applying to request {} ({}) in zone {}",
                                                 {st.rid, st.vh, z}));
                            long sts = static_cast<long>(std::time(nullptr));
                            std::vector<std::string> kept;
                            for (py::handle item : ret[1]) {
                                std::string text = core::utf8(item);
                                if (!normalization::is_wl_zone(text, z)) kept.push_back(std::move(text));
                            }
                            data = std::move(kept);
                            long fts = static_cast<long>(std::time(nullptr));
                            long dts = fts - sts;
                            if (dts > 1)
                                st.say("warn", "ml",
                                       core::fmt("Applying WL to request {} ({}) in zone {} was {} sec.",
                                                 {st.rid, st.vh, z, std::to_string(dts)}));
                            if (st.debug)
                                st.say("debug", "ml",
                                       core::fmt("WL has been applied to request {} ({}) in zone {}",
                                                 {st.rid, st.vh, z}));
                        },
                        [&](const std::string& err) {
                            st.say("error", "ml",
                                   core::fmt("An error occurred while applying WL to request {} ({}) "
                                             "in zone {}: {}",
                                             {st.rid, st.vh, z, err}));
                        });
                    if (!data.empty()) {
                        ml_rd_cnt = 1;
                        attack_data.insert(attack_data.end(), data.begin(), data.end());
                    }
                }
                if (st.debug)
                    st.say("debug", "ml",
                           core::fmt("Request {} ({}) has been processed by behavioral model in zone {}",
                                     {st.rid, st.vh, z}));
            },
            [&](const std::string& err) {
                st.say("error", "ml",
                       core::fmt("An error occurred while processing request {} ({}) by behavioral "
                                 "model in zone {}: {}",
                                 {st.rid, st.vh, z, err}));
            });
    }

    std::string z_res_desc;
    if (ml_rd_cnt == 1) {
        std::string hits;
        if (!attack_data.empty()) {
            hits = join(distinct_non_empty(attack_data), "\r\n");
        } else {
            st.say("error", "ml",
                   core::fmt("An empty list of attacks data received while predicting data of "
                             "request {} in zone {}",
                             {st.rid, z}));
        }
        st.ml_rd.back().second = 1;
        st.jdata[zone] = core::pystr(hits);
        z_res_desc = "anomaly detected";
    } else {
        st.ml_rd.back().second = 0;
        z_res_desc = "no anomaly detected";
    }
    if (st.debug)
        st.say("debug", "ml",
               core::fmt("Analysis of request {} is completed in zone {}: {}", {st.rid, z, z_res_desc}));
    return true;
}

}  // namespace orv::analysis
