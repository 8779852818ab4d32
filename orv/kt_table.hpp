#pragma once
// The exported false-positive table the analysis workers read (ns.kt_data_df),
// made from KT's records: one row per record, and only the columns the
// workers read, the seven zones and the host. A record's other members are
// not read, so that the table's size follows the number of records, not the
// names a back end puts in them.
#include <pybind11/pybind11.h>

#include <cstddef>

namespace orv::service {

namespace py = pybind11;

struct KtTable {
    py::object table;       // a pandas DataFrame: the zones in their order, then "vhost"
    size_t dropped = 0;     // members of the records that are none of those
};

// The table of `records` (a list of dictionaries). A column a record does
// not fill holds None there. Throws std::runtime_error for more records than
// an export of real records holds. GIL held.
KtTable kt_table(py::handle records);

}  // namespace orv::service
