#pragma once
// The JSON and base64 tests and the JSON flattener.
#include <pybind11/pybind11.h>

#include <stdexcept>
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

// Base64 that the lenient decoder refuses; what() is the interpreter's text.
struct Base64Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The interpreter's non-validating base64 decoding: bytes outside the
// alphabet are skipped, a pad that completes a group ends the data, a stray
// "=" is skipped. Throws Base64Error when the data characters do not end on
// a complete group.
std::string b64decode_lenient(std::string_view bytes);

// Standard base64 encoding with "=" padding.
std::string b64encode(std::string_view bytes);

// Walks a parsed JSON value and appends member names to `keys_list` and
// values to `values_list` (both interpreter lists).
void get_keys_values(py::handle dict_or_list, py::list keys_list, py::list values_list);

}  // namespace orv::core
