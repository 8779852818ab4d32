#pragma once
// Host-name forms of virtual-host entries: the IDNA (ASCII) form in which
// list entries and schema names are held, and the model name of a list entry.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace orv::core {

namespace py = pybind11;

// The IDNA form of `vhost` (UTF-8): the interpreter's "idna" codec (IDNA
// 2003) applied to the entry, a leading "." kept in front. Takes the GIL
// itself. Throws py::error_already_set with the codec's error when the
// conversion fails (an empty or over-long label, a prohibited character...).
std::string idna_form(std::string_view vhost);

// The model name of a list entry: "*" gives "all", ".x" gives "x", "*.x"
// gives "sub_x", anything else is unchanged. Pure; never throws.
std::string model_name(std::string_view vhost);

// As exported: never raise an ordinary error. On failure they log through
// log_processing and return `vhost` unchanged (also for a value that is not
// a text). Both need the GIL held.
py::object idna_vhost_list_normalization(py::handle vhost, py::handle log);
py::object vhost_normalization(py::handle vhost, py::handle log);

}  // namespace orv::core
