#pragma once
// The multipart boundary of a request and the parts of its body.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orv::normalization {

namespace py = pybind11;

// The boundary named by the other header lines, or the empty text (also
// when several different boundaries are named, which is logged). Takes the
// GIL itself only to log.
std::string is_boundary(std::string_view headers, py::handle log);

// The same for any value, as exported: a value that is not a text names no
// boundary, which is logged. Needs the GIL.
std::string is_boundary(py::handle headers, py::handle log);

// The non-empty parts of a multipart body, stripped. With an empty boundary,
// `data` itself (as text); when every piece was skipped, the text of `data`
// without its closing delimiters.
std::variant<std::vector<std::string>, std::string> get_boundary_data(std::string_view data,
                                                                      std::string_view boundary);

}  // namespace orv::normalization
