#pragma once
// Conversions between the interpreter's texts and the UTF-8 held in C++.
// Texts may carry lone surrogates (a decoded zone can); they travel as their
// three-byte UTF-8-like form ("surrogatepass") and come back unchanged.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "orv_core/core/text/text.hpp"

namespace orv::core {

namespace py = pybind11;

// str -> UTF-8 (surrogates passed through). Throws py::error_already_set
// (TypeError) when `s` is not a str.
std::string utf8(py::handle s);

// str -> UTF-8, strictly, as a text file receives it: a lone surrogate is
// the interpreter's UnicodeEncodeError. Throws TypeError when `s` is not a
// str, worded as the interpreter's write() words it.
std::string utf8_strict(py::handle s);

// str.encode(): the same conversion, with the interpreter's AttributeError
// when `text` is not a str.
std::string encoded(py::handle text);

// A path argument as os.fspath() takes it (str, bytes or a path object), as
// the bytes the file system receives (os.fsencode()). Throws the
// interpreter's TypeError.
std::string fs_path(py::handle path);

// The same path as the interpreter's text (os.fsdecode()), in UTF-8 with
// surrogates passed through: what a string literal of it in a generated
// program must hold for open() to reach the same file.
std::string fs_text(py::handle path);

// UTF-8 (surrogates passed through) -> str.
py::str pystr(std::string_view utf8_text);

// bytes.decode("utf-8") of bytes a peer or a file gave: strict, with the
// interpreter's UnicodeDecodeError on bytes that are no UTF-8.
py::str decode_utf8(std::string_view bytes);

// The interpreter's truth value of any value (bool(value)); raises what the
// value's __bool__ raises.
bool truth(py::handle value);

// The interpreter's str() of any value, as UTF-8.
std::string str_of(py::handle value);

// A value's text for a message, never raising an ordinary error: str(), or
// repr() when str() fails, or "<type object>" when that fails too.
std::string printable(py::handle value);

// Any value a peer gave, for a message: printable(value), shortened as
// shortened(std::string_view) shortens a peer's text.
std::string shown_value(py::handle value);

// A text a peer sent, for a message, as shortened(std::string_view) shows it:
// itself, or its first `shown` characters, masked, followed by "... (N
// characters)" when it is longer, so that no peer decides the size of a log
// line or an event. Only what the masking reads of a long text is converted.
// Throws TypeError when `text` is not a str.
std::string shortened(py::handle text, size_t shown = kShownPeerChars);

// The text form of an interpreter error, as str(e) shows it, shortened as a
// peer's text is: the interpreter quotes values (a key, an item) whole.
std::string error_text(const py::error_already_set& e);
// The same for any error: an interpreter error as above, a C++ one by what(),
// at most 4,000 characters of it (then its length): such a text is this
// service's own, which shortens each peer text it quotes.
std::string error_text(const std::exception& e);

// Raises the interpreter's OSError for the errno value `err` (its subclass by
// the value, as the interpreter picks it: "[Errno 32] Broken pipe").
[[noreturn]] void raise_os_error(int err);

// True for the interpreter's ordinary errors; False for KeyboardInterrupt,
// SystemExit and GeneratorExit, which a catch-all guard must let through.
// Takes the GIL itself.
bool is_ordinary(const py::error_already_set& e);

}  // namespace orv::core
