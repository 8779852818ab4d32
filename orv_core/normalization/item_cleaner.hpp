#pragma once
// The second half of the zone normalizer: every item through the decoding
// and cleaning chain, then the distinct items sorted and joined.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

namespace orv::normalization {

namespace py = pybind11;

// The chain for one item of zone `z` ("uri", not "url"); `keep_lines`: the
// body of a multipart request, whose line breaks and white-space runs stay.
// Returns the cleaned item, possibly empty.
std::string clean_item(std::string_view item, std::string_view z, bool keep_lines, py::handle log, bool debug);

// Distinct non-empty items, sorted by their lower-cased form, joined by CR LF.
std::string join_result(std::vector<std::string> items);

}  // namespace orv::normalization
