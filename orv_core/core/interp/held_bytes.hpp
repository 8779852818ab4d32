#pragma once
// What a parsed request's values hold, measured on the objects themselves,
// for a server's memory budget: a text's storage at the width the
// interpreter keeps it, and the UTF-8 that encoding or pickling it makes.
#include <pybind11/pybind11.h>

#include <cstddef>

namespace orv::core {

namespace py = pybind11;

// The storage of a text (its header, its characters at their width and the
// terminator); 0 for any other value. GIL held.
size_t text_storage(py::handle value);

// At most the UTF-8 bytes of a text (its length for ASCII; 2, 3 or 4 bytes
// a character at the other widths); 0 for any other value. GIL held.
size_t text_utf8_bound(py::handle value);

struct WrittenSize {
    // At most what writing the value out (pickle, UTF-8) makes: its texts'
    // UTF-8, its integers' digits and 16 bytes for every other value and
    // container, through nested dicts, lists and tuples.
    size_t total = 0;
    // The UTF-8 of its largest text that is not ASCII, which a writer encodes
    // apart before it copies it out.
    size_t largest_encoded = 0;
};
// GIL held.
WrittenSize written_size(py::handle value);

}  // namespace orv::core
