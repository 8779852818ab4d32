/*
 * Ends an analysis run. It merges the model's hit zones into jdata["mz"] and cleans that list,
 * then runs the exported false-positive step. It then recodes the firewall's bt value against the
 * model's verdict, builds the reply text and may put a training record on the shared q_kt queue
 * before the single reply on q. reply_text picks one of four codes from ml_r and from whether an
 * OpenAPI result is present. The earlier stages must have filled ml_z, ml_r, jdata and orig_jdata.
 */
#include "orv_core/analysis/verdict.hpp"

#include <vector>

#include "orv_core/analysis/false_positives.hpp"
#include "orv_core/analysis/zone_items.hpp"
#include "orv_core/core/bounds/protocol.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/state/record_tally.hpp"
#include "orv_core/core/state/state.hpp"
#include "orv_core/normalization/zone_labels.hpp"

namespace orv::analysis {

namespace {

using core::kFoundByBoth;
using core::kFoundByModel;
using core::kMissedByModel;
using core::Reply;

// Compares through the interpreter's ==, so an int, a bool or an equal float matches while a text
// such as "1" does not. An exception raised by the comparison is rethrown.
bool equals_int(py::handle value, long n) {
    int r = PyObject_RichCompareBool(value.ptr(), py::int_(n).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// A training record: the JSON text of a one-element array.
void put_record(py::handle record) {
    // Wrapping the record in a list makes the dumped JSON an array holding that one record.
    py::list one;
    one.append(record);
    py::object q_kt = core::shared().q_kt;
    q_kt.attr("put")(core::pystr(core::interp::json_dumps(one)));
    // A warm-up's made-up requests put theirs on a stand-in: only the
    // manager's queue counts.
    if (PyObject_IsInstance(q_kt.ptr(), core::interp::multiprocessing_base_proxy.get().ptr()) == 1)
        core::record_put();
}

// pop with a default does nothing when the key is absent, so a record without analysis_mode passes
// unchanged.
void drop_analysis_mode(py::handle d) { d.attr("pop")("analysis_mode", py::none()); }

}  // namespace

std::string reply_text(const std::string& request_id, int ml_r, const std::string& labels,
                       const std::string& oa_result) {
    // Any non-zero ml_r takes the attack branch. For example, ml_r 0 with an empty oa_result gives
    // k0Clean, and ml_r 0 with a result gives k5BlockedByApi carrying it. Otherwise the reply is
    // k1Attack, or k6AttackBlocked when there is a result.
    if (ml_r == 0)
        return oa_result.empty() ? core::reply(request_id, Reply::k0Clean)
                                 : core::reply(request_id, Reply::k5BlockedByApi, {oa_result});
    return oa_result.empty() ? core::reply(request_id, Reply::k1Attack, {labels})
                             : core::reply(request_id, Reply::k6AttackBlocked, {labels, oa_result});
}

void finish_request(RequestState& st) {
    py::str mz_key("mz"), bt_key("bt");
    // When the model hit any zone, mz is overwritten with the model's zones joined by "|". When it
    // hit none, mz keeps the value received.
    if (!st.ml_z.empty()) st.jdata[mz_key] = core::pystr(join(distinct_non_empty(st.ml_z), "|"));
    int qw_r_known = -1;  // the firewall's verdict when it is 0 or 1
    // py::int_ converts bt, so a text such as "1" becomes 1 here, and a value that cannot convert
    // throws to the caller. Any value other than 0 or 1 leaves qw_r_known at -1.
    py::int_ qw_r(py::object(st.jdata[bt_key]));
    if (equals_int(qw_r, 0)) qw_r_known = 0;
    if (equals_int(qw_r, 1)) qw_r_known = 1;

    // mz is rebuilt from its own "|" pieces through distinct_non_empty, so znlst and jdata["mz"]
    // hold the same list before the false-positive step.
    st.znlst = distinct_non_empty(split_on(core::str_of(st.jdata[mz_key]), "|"));
    st.jdata[mz_key] = core::pystr(join(st.znlst, "|"));

    // The worker's own copy, read for every request.
    py::object kt_data_df = core::shared().ns.attr("kt_data_df").attr("copy")();
    // The false-positive step gets a copy, so the namespace's frame is left as it was for the next
    // request.
    apply_exported_fp(st, kt_data_df);

    // mz is read again after the false-positive step, because the codes below depend on the zones
    // it left.
    std::string mz_text = core::str_of(st.jdata[mz_key]);
    // Firewall 1 with model 0 becomes kMissedByModel. Firewall 0 with model 1 and zones left
    // becomes kFoundByModel, and both 1 with zones left becomes kFoundByBoth. Any other case, such
    // as both 0, keeps the received bt.
    if (qw_r_known == 1 && st.ml_r == 0) st.jdata[bt_key] = py::int_(kMissedByModel);
    if (qw_r_known == 0 && st.ml_r == 1 && !mz_text.empty()) st.jdata[bt_key] = py::int_(kFoundByModel);
    if (qw_r_known == 1 && st.ml_r == 1 && !mz_text.empty()) st.jdata[bt_key] = py::int_(kFoundByBoth);

    py::object bt = st.jdata[bt_key];
    std::string ml_resp_desc = st.ml_r == 0 ? "no signs of attack were detected"
                                            : "signs of an attack have been detected";
    // The reply's labels are mz passed through zone_replace, while jdata keeps the unreplaced zone
    // text.
    std::string ml_ret_mz = normalization::zone_replace(mz_text);
    std::string oa_result = core::str_of(st.oa_result);
    // A falsy oa_result such as None or an empty value counts as no inspection result, so the
    // reply code is 0 or 1.
    if (!truth(st.oa_result)) oa_result.clear();
    std::string resp = reply_text(printable(st.request_id), st.ml_r, ml_ret_mz, oa_result);
    std::string resp_desc = ml_resp_desc;
    if (!oa_result.empty()) resp_desc += ", blocked by OpenAPI inspection";
    st.say("info", "analysis",
           core::fmt("Request {} ({}) processing result: {}", {st.rid, st.vh, resp_desc}));

    // Only the numbers make a record; the same values as text do not equal
    // them.
    if (equals_int(bt, kMissedByModel) || equals_int(bt, kFoundByModel) || equals_int(bt, kFoundByBoth)) {
        if (st.debug)
            st.say("debug", "ml",
                   core::fmt("Processing request {} ({}) by KT (BT: {})",
                             {st.rid, st.vh, core::str_of(bt)}));
        // A missed-by-model record is built from orig_jdata, the request before normalization. It
        // stores bt as text and an empty JSON object as mz_origin.
        if (equals_int(bt, kMissedByModel)) {
            st.orig_jdata[bt_key] = py::str(std::to_string(kMissedByModel));
            st.orig_jdata[py::str("mz_origin")] = py::str("{}");
            drop_analysis_mode(st.orig_jdata);
            put_record(st.orig_jdata);
        } else {
            // Other records use the normalized jdata. mz_origin is set only when mz_origin_gen
            // returns a non-empty str; otherwise jdata keeps whatever mz_origin it had.
            if (!st.znlst.empty()) {
                py::list znlst;
                for (const auto& z : st.znlst) znlst.append(core::pystr(z));
                py::object origin =
                    normalization::mz_origin_gen(st.orig_jdata, znlst, st.request_id, st.log);
                if (PyUnicode_Check(origin.ptr()) && truth(origin))
                    st.jdata[py::str("mz_origin")] = origin;
            }
            drop_analysis_mode(st.jdata);
            put_record(st.jdata);
        }
    }

    if (st.debug)
        st.say("debug", "ml",
               core::fmt("Request {} ({}) is processed by behavioral model", {st.rid, st.vh}));
    // The reply is put last, so an exception in any step above leaves q without a reply from this
    // function.
    st.q.attr("put")(py::bytes(resp));
}

}  // namespace orv::analysis
