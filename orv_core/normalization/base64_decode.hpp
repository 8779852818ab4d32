#pragma once
// Base64 decoding of zone fields and zone items.
#include <pybind11/pybind11.h>

#include "orv_core/core/text/base64.hpp"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orv::normalization {

namespace py = pybind11;

// Lenient decoding of a zone field (the interpreter's non-validating decoder).
using core::Base64Error;
using core::b64decode_lenient;

// Plain RFC 4648 decoding of a text that passed core::is_base64.
std::string b64decode(std::string_view canonical);

// One zone field of an analysis request: lenient base64, then dropping UTF-8
// decoding, in storage of about the size of what is kept. Throws
// Base64Error.
std::string dyn_b64_value(std::string_view field);

// The exported form: member `k` of the request `jdata` decoded; the empty
// text and the extraction message after any failure. Needs the GIL.
std::string get_dyn_b64_v(py::handle jdata, py::handle k, py::handle request_id, py::handle log);

// A value of at least 4 code points that is base64 of UTF-8 text after URL
// decoding (as it is, or with "=" or "==" appended) becomes its decoded and
// URL-decoded text; any other value comes back unchanged.
std::string zone_b64decode_preprocessing(std::string_view item);

// zone_b64decode_preprocessing of every item, in place.
void zone_b64decode(std::vector<std::string>& data_list);

// The exported forms, on the interpreter's objects (GIL held): text entries
// of the sequence `data_list` are replaced in place; failures to store are
// logged with the zone `z`. Returns `data_list` itself.
py::object zone_b64decode(py::handle data_list, py::handle z, py::handle log);
py::object zone_b64decode_preprocessing(py::handle item, py::handle log);
py::object data_urldecode(py::handle data, py::handle log);
py::object urldecode_spec_char_replace(py::handle data, py::handle log);

}  // namespace orv::normalization
