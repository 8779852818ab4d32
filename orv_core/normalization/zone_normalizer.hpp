#pragma once
// The zone normalizer: one decoded zone value -> the text its models see
// (distinct cleaned items, sorted without regard to case, joined by CR LF).
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace orv::normalization {

namespace py = pybind11;

// `z`: the zone name ("url" is read as "uri"; any other name is a zone
// without decoding steps); `data`: the decoded value (UTF-8); `multipart`:
// the request names a multipart boundary (a body then keeps its lines);
// `log`: the shared logger. May be called with or without the GIL: it takes
// it itself for the interpreter's facilities and for logging.
// The value is first cut into items: the uri zone's path, a JSON body's keys
// and values, a key/value zone's pieces, or the value as one item; each item
// then goes through clean_item (item_cleaner.hpp).
std::string req_data_normalization(std::string_view z, std::string_view data, bool multipart,
                                   py::handle log, bool debug);

}  // namespace orv::normalization
