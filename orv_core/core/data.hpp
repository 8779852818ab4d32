#pragma once
// The JSON and base64 tests and the JSON flattener.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace orv::core {

namespace py = pybind11;

// True when `text` (UTF-8) is a JSON text (RFC 8259 plus NaN, Infinity and
// -Infinity) whose value is an object, or an array of objects (the empty
// array included). Every text that passes also parses with json.loads.
bool is_json(std::string_view text);

// True when `text` (UTF-8) is exactly the padded standard base64 form of some
// byte string and not a run of digits with at most two "=".
bool is_base64(std::string_view text);

// Standard base64 encoding with "=" padding.
std::string b64encode(std::string_view bytes);

// Walks a parsed JSON value and appends member names to `keys_list` and
// values to `values_list` (both interpreter lists).
void get_keys_values(py::handle dict_or_list, py::list keys_list, py::list values_list);

}  // namespace orv::core
