/*
 * Builds a pandas DataFrame from a Python list of dictionaries. It has one column per name in
 * core::kZones, in that order, then "vhost", and one row per record in list order. Each column is
 * filled as its own list, with the record's value or None in each cell, and the name-to-list dict
 * is then handed to pandas. Members of a record that match no column are only counted in dropped.
 */
#include "orv/kt_table.hpp"

#include <array>
#include <stdexcept>
#include <string>

#include "orv_core/core/bounds/answer_limits.hpp"
#include "orv_core/core/bounds/protocol.hpp"
#include "orv_core/core/interp/facilities.hpp"

namespace orv::service {

namespace {

// The zone columns take indexes 0 to kZones.size() - 1, and "vhost" takes the last index.
constexpr size_t kColumns = core::kZones.size() + 1;

std::array<py::str, kColumns> column_names() {
    std::array<py::str, kColumns> names;
    for (size_t i = 0; i < core::kZones.size(); ++i)
        names[i] = py::str(core::kZones[i].data(), core::kZones[i].size());
    names[kColumns - 1] = py::str("vhost");
    return names;
}

}  // namespace

KtTable kt_table(py::handle records) {
    // The unchecked list macros below need `records` to be a list.
    const Py_ssize_t rows = PyList_GET_SIZE(records.ptr());
    if (static_cast<size_t>(rows) > core::answers::kKtDataRecords)
        throw std::runtime_error("the answer holds more than " + std::to_string(core::answers::kKtDataRecords) +
                                 " records");
    const std::array<py::str, kColumns> names = column_names();
    std::array<py::list, kColumns> cells;
    for (py::list& c : cells) c = py::list(rows);
    KtTable out;
    for (Py_ssize_t r = 0; r < rows; ++r) {
        PyObject* record = PyList_GET_ITEM(records.ptr(), r);
        Py_ssize_t found = 0;
        for (size_t c = 0; c < kColumns; ++c) {
            // This returns a borrowed reference. It returns null both for a missing key and on
            // error, and PyErr_Occurred tells the two apart.
            PyObject* value = PyDict_GetItemWithError(record, names[c].ptr());
            if (!value && PyErr_Occurred()) throw py::error_already_set();
            if (value) ++found;
            PyObject* cell = value ? value : Py_None;
            // PyList_SET_ITEM steals a reference, so the borrowed value or None gets its own.
            Py_INCREF(cell);
            PyList_SET_ITEM(cells[c].ptr(), r, cell);
        }
        // A record with 10 members, 8 of them column names, adds 2.
        out.dropped += static_cast<size_t>(PyDict_GET_SIZE(record) - found);
    }
    py::dict columns;
    for (size_t c = 0; c < kColumns; ++c) columns[names[c]] = std::move(cells[c]);
    out.table = core::interp::pandas_data_frame(columns);
    return out;
}

}  // namespace orv::service
