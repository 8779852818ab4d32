#include "orv_core/analysis/false_positives.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "orv_core/analysis/fuzzy_match.hpp"
#include "orv_core/analysis/zone_items.hpp"
#include "orv_core/core/bounds/protocol.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/text/text.hpp"

namespace orv::analysis {

namespace interp = core::interp;

namespace {

bool starts_with(const std::string& s, std::string_view prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The column `name` from the table's blocks (pandas' storage: each block a
// 2-D array holding the columns at its placement), when it is the only
// column of that name, all labels are texts (so that no other label can
// equal it) and its block is a plain array of objects; nothing otherwise.
std::optional<py::list> stored_object_column(py::handle df, const char* name) {
    py::list labels = df.attr("columns").attr("tolist")();
    py::str wanted(name);
    Py_ssize_t loc = -1;
    for (size_t i = 0; i < labels.size(); ++i) {
        PyObject* label = labels[i].ptr();
        if (!PyUnicode_Check(label)) return std::nullopt;
        if (PyUnicode_Compare(label, wanted.ptr()) != 0) continue;
        if (loc >= 0) return std::nullopt;  // df[name] is a table then
        loc = static_cast<Py_ssize_t>(i);
    }
    if (loc < 0) return std::nullopt;
    py::object mgr = py::getattr(df, "_mgr", py::none());
    py::object blocks = mgr.is_none() ? mgr : py::getattr(mgr, "blocks", py::none());
    if (!PyTuple_Check(blocks.ptr())) return std::nullopt;
    for (py::handle block : py::reinterpret_borrow<py::tuple>(blocks)) {
        // The block's row of the column: its position in the placement.
        py::object placement = block.attr("mgr_locs").attr("indexer");
        Py_ssize_t row = -1;
        if (PySlice_Check(placement.ptr())) {
            Py_ssize_t start, stop, step;
            if (PySlice_Unpack(placement.ptr(), &start, &stop, &step) < 0) throw py::error_already_set();
            if (step > 0 && loc >= start && loc < stop && (loc - start) % step == 0) row = (loc - start) / step;
        } else {
            py::list positions = placement.attr("tolist")();
            for (size_t k = 0; k < positions.size() && row < 0; ++k)
                if (PyLong_Check(positions[k].ptr()) && PyLong_AsSsize_t(positions[k].ptr()) == loc)
                    row = static_cast<Py_ssize_t>(k);
        }
        if (row < 0) continue;
        py::object values = block.attr("values");
        if (std::strcmp(Py_TYPE(values.ptr())->tp_name, "numpy.ndarray") != 0 ||
            !py::str(values.attr("dtype").attr("kind")).equal(py::str("O")) ||
            py::len(values.attr("shape")) != 2)
            return std::nullopt;
        py::object cells = values[py::int_(row)].attr("tolist")();
        if (!PyList_Check(cells.ptr())) return std::nullopt;
        return py::reinterpret_steal<py::list>(cells.release());
    }
    return std::nullopt;
}

// The cells of one column of the table, as df[name].tolist() gives them.
// A column of objects is read straight from the table's storage: building
// the Series df[name] costs more than matching a few hundred items, the
// more so in a fresh worker, which has yet to touch the library's code and
// objects. Any other column, or a library whose storage is laid out
// otherwise, goes through df[name].tolist(), whose errors are the step's.
py::list column_cells(py::handle df, const char* name) {
    try {
        if (std::optional<py::list> cells = stored_object_column(df, name)) return *cells;
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
    }
    return df[py::str(name)].attr("tolist")();
}

// The rows whose `vhost` cell selects them for the entry: all of them for
// "*". Cells that are not texts (a record without a host) select no row.
struct Rows {
    bool all = false;
    std::vector<size_t> listed;
};

Rows selected_rows(py::handle df, const std::string& ml_vhost, const std::string& vhost) {
    Rows rows;
    if (ml_vhost == "*") {
        rows.all = true;
        return rows;
    }
    py::list cells = column_cells(df, "vhost");
    for (size_t i = 0; i < cells.size(); ++i) {
        bool take;
        if (!PyUnicode_Check(cells[i].ptr())) {
            take = false;
        } else {
            std::string cell = core::utf8(cells[i]);
            if (starts_with(ml_vhost, "."))
                take = cell == ml_vhost.substr(1) || cell.find(ml_vhost) != std::string::npos;
            else if (starts_with(ml_vhost, "*."))
                take = cell.find(ml_vhost.substr(1)) != std::string::npos;
            else
                take = cell == vhost;
        }
        if (take) rows.listed.push_back(i);
    }
    return rows;
}

// A cell's text form. A missing value (None, NaN, pandas' NA) is the empty
// text, so it adds no false-positive item.
std::string cell_text(py::handle cell) {
    if (cell.is_none()) return "";
    if (PyFloat_Check(cell.ptr()) && std::isnan(PyFloat_AS_DOUBLE(cell.ptr()))) return "";
    if (!PyUnicode_Check(cell.ptr())) {
        py::object na = interp::pandas_isna(cell);
        if (PyBool_Check(na.ptr()) && na.ptr() == Py_True) return "";
    }
    return core::str_of(cell);
}

// The zone's false-positive items: the cells' texts joined by CR LF and
// split again, duplicates dropped; never empty (the empty text when no cell
// gives anything). Their order does not matter: only whether some item
// matches does. The items are views, into the cells' own UTF-8 (the cells
// are held here, and texts do not change) or into `owned`.
struct FpItems {
    py::list cells;
    std::vector<std::string> owned;
    std::vector<std::string_view> items;

    FpItems() = default;
    // Moved, the views keep their targets (the cells' objects, the owned
    // strings in their buffer); a copy's would point into the original.
    FpItems(FpItems&&) = default;
    FpItems(const FpItems&) = delete;
    FpItems& operator=(const FpItems&) = delete;
};

FpItems fp_items(py::handle df, const std::string& z, const Rows& rows) {
    FpItems out;
    out.cells = column_cells(df, z.c_str());
    const size_t n = rows.all ? out.cells.size() : rows.listed.size();
    out.owned.reserve(n);  // no reallocation: views into it stay valid
    std::vector<std::string_view> texts;
    for (size_t k = 0; k < n; ++k) {
        py::handle cell = out.cells[rows.all ? k : rows.listed[k]];
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_Check(cell.ptr()) ? PyUnicode_AsUTF8AndSize(cell.ptr(), &size) : nullptr;
        std::string_view text;
        if (utf8) {
            text = std::string_view(utf8, static_cast<size_t>(size));
        } else {
            PyErr_Clear();  // a text with lone surrogates has no UTF-8 of its own
            text = out.owned.emplace_back(cell_text(cell));
        }
        if (!text.empty()) texts.push_back(text);
    }
    if (texts.empty()) out.items.emplace_back();
    // Splitting each text on its own gives the pieces of the joined text.
    for (std::string_view t : texts) {
        for (size_t at = 0;;) {
            size_t end = t.find("\r\n", at);
            out.items.push_back(t.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
            if (end == std::string_view::npos) break;
            at = end + 2;
        }
    }
    std::sort(out.items.begin(), out.items.end());
    out.items.erase(std::unique(out.items.begin(), out.items.end()), out.items.end());
    return out;
}

// Whether a hit matched a false-positive item, or the error that stopped
// its matching.
struct HitOutcome {
    bool matched = false;
    std::optional<std::string> error;
};

// Each hit against the zone's items, which are processed once for all hits.
// Plain text work: runs without the GIL.
std::vector<HitOutcome> match_hits(const std::vector<std::string>& hits, const std::vector<std::string_view>& items) {
    py::gil_scoped_release nogil;
    std::vector<FuzzyText> choices;
    choices.reserve(items.size());
    for (std::string_view item : items) choices.push_back(FuzzyText::choice_utf8(item));
    std::vector<HitOutcome> outcomes(hits.size());
    for (size_t i = 0; i < hits.size(); ++i) {
        outcomes[i].error = core::failure_of([&] {
            outcomes[i].matched =
                any_reaches(FuzzyQuery(core::to_u32(hits[i])), choices, kFpScoreThreshold);
        });
    }
    return outcomes;
}

// One hit zone; returns true when every hit matched (the zone is then no
// longer a hit zone).
bool suppress_zone(RequestState& st, py::handle df, const std::string& z, const Rows& rows) {
    py::str zone(z);
    py::object member = st.jdata[zone];
    if (py::len(member) > static_cast<size_t>(core::kLimitDataKt)) {
        st.fail("warn", "ml", "Data of request {} ({}) is too large and exported FP will not apply",
                {st.rid, st.vh});
        return false;
    }
    FpItems items = fp_items(df, z, rows);
    std::vector<std::string> hits = distinct_non_empty(split_on(core::utf8(member), "\r\n"));
    std::vector<HitOutcome> outcomes = match_hits(hits, items.items);
    std::vector<std::string> remaining = hits;
    int unmatched = 0;
    for (size_t i = 0; i < hits.size(); ++i) {
        ++unmatched;
        if (outcomes[i].error) {
            st.fail("error", "ml", "An error occurred while partially applying exported FP data to request {} ({}) in "
                    "zone {}: {}",
                    {st.rid, st.vh, z, *outcomes[i].error});
        } else if (outcomes[i].matched) {
            --unmatched;
            remaining.erase(std::find(remaining.begin(), remaining.end(), hits[i]));
            if (st.debug)
                st.say("debug", "ml",
                       core::fmt("The exported FP data has been partially applied to "
                                 "request {} ({}) in zone {}",
                                 {st.rid, st.vh, z}));
        }
    }
    if (unmatched < 1) {
        st.znlst.erase(std::find(st.znlst.begin(), st.znlst.end(), z));
        st.say("info", "ml",
               core::fmt("The exported FP data has been applied to request {} ({}) in zone {}",
                         {st.rid, st.vh, z}));
        return true;
    }
    guarded([&] { st.jdata[zone] = core::pystr(join(remaining, "\r\n")); },
            [&](const std::string& err) {
                st.fail("error", "ml", "An error occurred during partial FP application to request {} ({}) in zone {}: "
                        "{}",
                        {st.rid, st.vh, z, err});
            });
    return false;
}

}  // namespace

void apply_exported_fp(RequestState& st, py::handle kt_data_df) {
    if (st.ml_r != 1 || truth(kt_data_df.attr("empty"))) return;
    guarded(
        [&] {
            if (st.debug)
                st.say("debug", "ml",
                       core::fmt("Request {} ({}) is processing for exported FP", {st.rid, st.vh}));
            Rows rows = selected_rows(kt_data_df, core::utf8(st.ml_vhost), core::utf8(st.vhost));
            const std::vector<std::string> zones = st.znlst;
            for (const auto& z : zones) {
                guarded([&] { suppress_zone(st, kt_data_df, z, rows); },
                        [&](const std::string& err) {
                            st.fail("error", "ml", "An error occurred while applying exported FP data to request {} "
                                    "({}) in zone {}: {}",
                                    {st.rid, st.vh, z, err});
                        });
            }
            if (!st.znlst.empty()) {
                st.jdata[py::str("mz")] = core::pystr(join(st.znlst, "|"));
                st.ml_r = 1;
            } else {
                st.ml_r = 0;
            }
        },
        [&](const std::string& err) {
            st.ml_r = 1;
            st.fail("error", "ml", "An error occurred while processing exported FP data to request {} ({}): {}",
                    {st.rid, st.vh, err});
        });
}

}  // namespace orv::analysis
