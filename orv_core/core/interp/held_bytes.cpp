#include "orv_core/core/interp/held_bytes.hpp"

#include <algorithm>
#include <vector>

namespace orv::core {

namespace {
// A value other than a text, an entry or a member name, written out.
constexpr size_t kPerValue = 16;
}  // namespace

size_t text_storage(py::handle value) {
    PyObject* o = value.ptr();
    if (!PyUnicode_Check(o)) return 0;
    const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(o));
    if (PyUnicode_IS_ASCII(o)) return sizeof(PyASCIIObject) + length + 1;
    return sizeof(PyCompactUnicodeObject) + (length + 1) * PyUnicode_KIND(o);
}

size_t text_utf8_bound(py::handle value) {
    PyObject* o = value.ptr();
    if (!PyUnicode_Check(o)) return 0;
    const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(o));
    if (PyUnicode_IS_ASCII(o)) return length;
    switch (PyUnicode_KIND(o)) {
        case PyUnicode_1BYTE_KIND: return 2 * length;
        case PyUnicode_2BYTE_KIND: return 3 * length;
        default: return 4 * length;
    }
}

WrittenSize written_size(py::handle value) {
    // Iteratively: a parsed value may nest as deep as its parser allowed.
    size_t total = 0, largest_encoded = 0;
    std::vector<PyObject*> pending{value.ptr()};
    while (!pending.empty()) {
        PyObject* o = pending.back();
        pending.pop_back();
        if (PyUnicode_Check(o)) {
            const size_t utf8 = text_utf8_bound(o);
            total += utf8;
            if (!PyUnicode_IS_ASCII(o)) largest_encoded = std::max(largest_encoded, utf8);
        } else if (PyDict_Check(o)) {
            total += kPerValue;
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            while (PyDict_Next(o, &pos, &k, &v)) {
                pending.push_back(k);
                pending.push_back(v);
            }
        } else if (PyList_Check(o) || PyTuple_Check(o)) {
            total += kPerValue;
            const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
            PyObject** items = PySequence_Fast_ITEMS(o);
            pending.insert(pending.end(), items, items + n);
        } else if (PyLong_Check(o)) {
            // A long integer's digits (JSON admits thousands of them).
            const Py_ssize_t digits = Py_SIZE(o);
            total += kPerValue + static_cast<size_t>(digits < 0 ? -digits : digits) * sizeof(digit);
        } else {
            total += kPerValue;
        }
    }
    return {total, largest_encoded};
}

}  // namespace orv::core
