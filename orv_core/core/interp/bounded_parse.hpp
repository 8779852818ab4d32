#pragma once
// The interpreter's literal evaluation and JSON reader for texts a peer
// sent, each behind its reader's ParseLimits: a text past them is refused
// (TextRefused, before the interpreter sees it), so the parse of an admitted
// text costs at most what the limits allow.
#include <pybind11/pybind11.h>

#include <string_view>

#include "orv_core/core/bounds/parse_limits.hpp"

namespace orv::core::interp {

namespace py = pybind11;

// ast.literal_eval(text). Takes the GIL itself; throws TextRefused (its
// reason naming the text as `what`) or py::error_already_set.
py::object literal_eval_within(std::string_view text, const ParseLimits& limits,
                               std::string_view what = "the answer");
// The same for a str the interpreter holds (TypeError for another value, as
// the scan reads its text). Needs the GIL.
py::object literal_eval_within(py::handle text, const ParseLimits& limits, std::string_view what = "the answer");

// json.loads(text). Takes the GIL itself; throws TextRefused or
// py::error_already_set.
py::object json_loads_within(std::string_view text, const ParseLimits& limits);
// The same for a str the interpreter holds. Needs the GIL.
py::object json_loads_within(py::handle text, const ParseLimits& limits);

}  // namespace orv::core::interp
