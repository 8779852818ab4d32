#pragma once
// Conversions between the interpreter's texts and the UTF-8 held in C++.
// Texts may carry lone surrogates (a decoded zone can); they travel as their
// three-byte UTF-8-like form ("surrogatepass") and come back unchanged.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace orv::core {

namespace py = pybind11;

// str -> UTF-8 (surrogates passed through). Throws py::error_already_set
// (TypeError) when `s` is not a str.
std::string utf8(py::handle s);

// str.encode(): strict UTF-8, so a lone surrogate fails as it would there
// (UnicodeEncodeError), and a value that is not a str fails with the
// interpreter's AttributeError.
std::string encoded(py::handle text);

// UTF-8 (surrogates passed through) -> str.
py::str pystr(std::string_view utf8_text);

// The interpreter's str() of any value, as UTF-8.
std::string str_of(py::handle value);

// The text form of an interpreter error, as str(e) shows it.
std::string error_text(const py::error_already_set& e);

// True for the interpreter's ordinary errors; False for KeyboardInterrupt,
// SystemExit and GeneratorExit, which a catch-all guard must let through.
bool is_ordinary(const py::error_already_set& e);

}  // namespace orv::core
