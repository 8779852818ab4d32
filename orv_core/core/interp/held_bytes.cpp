#include "orv_core/core/interp/held_bytes.hpp"

#include <algorithm>
#include <vector>

namespace orv::core {

namespace {

// A value other than a text, an entry or a member name, written out.
constexpr size_t kPerValue = 16;

// The UTF-8 copy the interpreter keeps with a text that is not ASCII, once
// made: its bytes and terminator; 0 when it has none.
size_t kept_utf8(PyObject* text) {
    if (PyUnicode_IS_ASCII(text)) return 0;  // its characters are its UTF-8
    const auto* compact = reinterpret_cast<const PyCompactUnicodeObject*>(text);
    return compact->utf8 ? static_cast<size_t>(compact->utf8_length) + 1 : 0;
}

// The bytes past the first of each character's UTF-8, counted over
// characters of type Char: a character from U+0080 takes one more, from
// U+0800 two, from U+10000 three.
template <class Char>
size_t utf8_extra(const Char* chars, size_t length) {
    size_t extra = 0;
    for (size_t i = 0; i < length; ++i) {
        const uint32_t c = chars[i];
        extra += (c >= 0x80) + (c >= 0x800) + (c >= 0x10000);
    }
    return extra;
}

}  // namespace

size_t text_storage(py::handle value) {
    PyObject* o = value.ptr();
    if (PyBytes_Check(o)) return sizeof(PyBytesObject) + static_cast<size_t>(PyBytes_GET_SIZE(o));
    if (!PyUnicode_Check(o)) return 0;
    const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(o));
    if (PyUnicode_IS_ASCII(o)) return sizeof(PyASCIIObject) + length + 1;
    return sizeof(PyCompactUnicodeObject) + (length + 1) * PyUnicode_KIND(o) + kept_utf8(o);
}

size_t text_utf8_size(py::handle value) {
    PyObject* o = value.ptr();
    if (PyBytes_Check(o)) return static_cast<size_t>(PyBytes_GET_SIZE(o));
    if (!PyUnicode_Check(o)) return 0;
    const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(o));
    if (PyUnicode_IS_ASCII(o)) return length;
    if (const size_t kept = kept_utf8(o)) return kept - 1;
    switch (PyUnicode_KIND(o)) {
        case PyUnicode_1BYTE_KIND: return length + utf8_extra(PyUnicode_1BYTE_DATA(o), length);
        case PyUnicode_2BYTE_KIND: return length + utf8_extra(PyUnicode_2BYTE_DATA(o), length);
        default: return length + utf8_extra(PyUnicode_4BYTE_DATA(o), length);
    }
}

namespace {

// utf8_encoding of a text whose UTF-8 takes `utf8_size` bytes.
Utf8Encoding encoding_of(PyObject* text, size_t utf8_size) {
    if (PyUnicode_IS_ASCII(text) || kept_utf8(text)) return {};
    // The encoder makes room for the widest UTF-8 of the text's width.
    const int kind = PyUnicode_KIND(text);
    const size_t widest = kind == PyUnicode_1BYTE_KIND ? 2 : kind == PyUnicode_2BYTE_KIND ? 3 : 4;
    return {utf8_size + 1, widest * static_cast<size_t>(PyUnicode_GET_LENGTH(text))};
}

}  // namespace

Utf8Encoding utf8_encoding(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return {};
    return encoding_of(value.ptr(), text_utf8_size(value));
}

size_t WrittenSize::pickling_peak() const {
    return kept + std::max(total / 2 * 5, total / 2 * 3 + largest_room);
}

WrittenSize written_size(py::handle value) {
    // Iteratively: a parsed value may nest as deep as its parser allowed.
    WrittenSize size;
    std::vector<PyObject*> pending{value.ptr()};
    while (!pending.empty()) {
        PyObject* o = pending.back();
        pending.pop_back();
        if (PyUnicode_Check(o)) {
            const size_t utf8 = text_utf8_size(o);
            size.total += utf8;
            const Utf8Encoding encoding = encoding_of(o, utf8);
            size.kept += encoding.kept;
            size.largest_room = std::max(size.largest_room, encoding.room);
        } else if (PyBytes_Check(o)) {
            size.total += kPerValue + static_cast<size_t>(PyBytes_GET_SIZE(o));
        } else if (PyDict_Check(o)) {
            size.total += kPerValue;
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            while (PyDict_Next(o, &pos, &k, &v)) {
                pending.push_back(k);
                pending.push_back(v);
            }
        } else if (PyList_Check(o) || PyTuple_Check(o)) {
            size.total += kPerValue;
            const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
            PyObject** items = PySequence_Fast_ITEMS(o);
            pending.insert(pending.end(), items, items + n);
        } else if (PyLong_Check(o)) {
            // A long integer's digits (JSON admits thousands of them).
            const Py_ssize_t digits = Py_SIZE(o);
            size.total += kPerValue + static_cast<size_t>(digits < 0 ? -digits : digits) * sizeof(digit);
        } else {
            size.total += kPerValue;
        }
    }
    return size;
}

}  // namespace orv::core
