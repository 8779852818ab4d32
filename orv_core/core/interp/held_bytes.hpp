#pragma once
// What a parsed request's values hold, measured on the objects themselves,
// for a server's memory budget: a text's storage at the width the
// interpreter keeps it, and the UTF-8 that encoding or pickling it makes.
#include <pybind11/pybind11.h>

#include <cstddef>

namespace orv::core {

namespace py = pybind11;

// The storage of a text: its header, its characters at their width, the
// terminator, and the UTF-8 copy that the interpreter keeps with a text
// that is not ASCII once it has been asked for its UTF-8; of bytes (a text's
// UTF-8 held as such): its header, its bytes and terminator; 0 for any
// other value. GIL held.
size_t text_storage(py::handle value);

// The length of a text's UTF-8 (a lone surrogate in three bytes), or of
// bytes; 0 for any other value. GIL held.
size_t text_utf8_size(py::handle value);

// What asking a text for its UTF-8 (PyUnicode_AsUTF8AndSize: the text
// conversions of pystr.hpp, pickling) makes beside it: for a text that is
// not ASCII and keeps no UTF-8 yet, the copy it then keeps for its life,
// and the encoder's room while it encodes (2, 3 or 4 bytes a character, by
// the text's width); nothing for any other value. GIL held.
struct Utf8Encoding {
    size_t kept = 0;
    size_t room = 0;
};
Utf8Encoding utf8_encoding(py::handle value);

struct WrittenSize {
    // What writing the value out (pickle, UTF-8) makes: its texts' UTF-8,
    // its bytes, its integers' digits and 16 bytes for every other value
    // and container, through nested dicts, lists and tuples.
    size_t total = 0;
    // The UTF-8 copies that writing it out leaves kept with its texts
    // (utf8_encoding), and the encoder's room for the largest of them.
    size_t kept = 0;
    size_t largest_room = 0;

    // What pickle.dumps takes beside the value at its peak: the copies
    // kept, and its buffer, which grows by half at a time: up to one and a
    // half times the total beside the encoder's room for one text, and up to
    // two and a half times it while its storage is moved to a larger one.
    size_t pickling_peak() const;
};
// GIL held.
WrittenSize written_size(py::handle value);

}  // namespace orv::core
