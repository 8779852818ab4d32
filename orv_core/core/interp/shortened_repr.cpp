/*
 * Writes repr() of a value into a Notation that keeps as UTF-8 only the first shown + mask_reach()
 * characters while counting every character, so the kept text stays small even though the whole
 * value is walked. put_value writes exact texts, None, True, False, dicts, lists and tuples
 * itself, recursing under the interpreter's recursion limit, and takes repr() of anything else.
 * shortened() then hands the kept head and the total count to shortened_from_head, which masks and
 * adds the length. shortened_str picks between a text's own shortening, this notation for
 * containers, and str() of any other value.
 */
#include "orv_core/core/interp/shortened_repr.hpp"

#include <string_view>

#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/text/secrets.hpp"

namespace orv::core {

namespace {

// Keeps the first `shown` characters of what is written to it, and as many
// past them as the masking reads, and counts all of them.
class Notation {
public:
    explicit Notation(size_t shown) : shown_(shown), kept_chars_(shown + mask_reach()) {}

    void put(char32_t cp) {
        // count_ grows on every call, so after writing it holds the notation's whole length in
        // code points; characters past kept_chars_ are counted but not stored.
        if (count_++ < kept_chars_) append_utf8(kept_, cp);
    }
    void put(std::string_view ascii) {
        // Each byte becomes one character, so only ASCII may be passed here.
        for (char c : ascii) put(static_cast<char32_t>(c));
    }
    // The characters of `text` as they are.
    void put_chars(PyObject* text) {
        const int kind = PyUnicode_KIND(text);
        const void* data = PyUnicode_DATA(text);
        for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(text); i < n; ++i) put(PyUnicode_READ(kind, data, i));
    }
    // The notation of `text` as repr() writes a str.
    void put_text(PyObject* text);
    void put_value(PyObject* value);

    // A secret or a URL's user information that the cut splits is masked
    // whole, as core::shortened masks it.
    std::string shortened() && {
        // A notation no longer than `shown` is returned as kept, with no cut and no length suffix.
        if (count_ <= shown_) return std::move(kept_);
        // The last argument is true when kept_ holds the whole notation.
        return shortened_from_head(kept_, shown_, count_, count_ <= kept_chars_);
    }

private:
    size_t shown_, kept_chars_, count_ = 0;
    std::string kept_;

    void put_escape(char kind, char32_t cp, int digits) {
        static constexpr char kHex[] = "0123456789abcdef";
        put('\\');
        put(static_cast<char32_t>(kind));
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) put(static_cast<char32_t>(kHex[(cp >> shift) & 0xF]));
    }
};

void Notation::put_text(PyObject* text) {
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    // Single quotes, unless the text holds a single quote and no double one.
    bool single = false, dbl = false;
    // The scan stops as soon as both quote kinds have been seen.
    for (Py_ssize_t i = 0; i < n && !(single && dbl); ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        single |= c == '\'';
        dbl |= c == '"';
    }
    // "it's" is written in double quotes; a text holding both kinds gets single quotes, with each
    // single quote escaped by the branch below.
    const char32_t quote = single && !dbl ? '"' : '\'';
    put(quote);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const char32_t c = PyUnicode_READ(kind, data, i);
        if (c == quote || c == '\\') {
            put('\\');
            put(c);
        } else if (c == '\t') {
            put("\\t");
        } else if (c == '\n') {
            put("\\n");
        } else if (c == '\r') {
            put("\\r");
        } else if (c < ' ' || c == 0x7F) {
            put_escape('x', c, 2);
        } else if (c < 0x7F || Py_UNICODE_ISPRINTABLE(c)) {
            put(c);
        } else if (c <= 0xFF) {
            put_escape('x', c, 2);
        } else if (c <= 0xFFFF) {
            put_escape('u', c, 4);
        } else {
            put_escape('U', c, 8);
        }
    }
    put(quote);
}

void Notation::put_value(PyObject* value) {
    // Only an exact str is written here; a str subclass, like every other type that is not an
    // exact dict, list or tuple, goes through its own repr().
    if (PyUnicode_CheckExact(value)) return put_text(value);
    if (value == Py_None) return put("None");
    if (value == Py_True) return put("True");
    if (value == Py_False) return put("False");
    const bool dict = PyDict_CheckExact(value), list = PyList_CheckExact(value), tuple = PyTuple_CheckExact(value);
    if (!dict && !list && !tuple) {  // a number: its repr() is short
        py::object r = py::reinterpret_steal<py::object>(PyObject_Repr(value));
        if (!r) throw py::error_already_set();
        return put_chars(r.ptr());
    }
    // Past the interpreter's nesting limit this raises RecursionError; Leave undoes the entry even
    // when a nested put_value throws.
    if (Py_EnterRecursiveCall(" while getting the repr of an object")) throw py::error_already_set();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    // Items are held while they are written, as the containers' own repr()
    // holds them.
    auto put_held = [this](PyObject* item) { put_value(py::reinterpret_borrow<py::object>(item).ptr()); };
    if (dict) {
        put('{');
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        for (bool first = true; PyDict_Next(value, &pos, &k, &v); first = false) {
            // Key and value are held as new references while they are written.
            py::object key = py::reinterpret_borrow<py::object>(k), item = py::reinterpret_borrow<py::object>(v);
            if (!first) put(", ");
            put_value(key.ptr());
            put(": ");
            put_value(item.ptr());
        }
        put('}');
    } else if (list) {
        put('[');
        // The size is read on every pass, so the loop follows the list's current length.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
            if (i) put(", ");
            put_held(PyList_GET_ITEM(value, i));
        }
        put(']');
    } else {
        const Py_ssize_t n = PyTuple_GET_SIZE(value);
        put('(');
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i) put(", ");
            put_held(PyTuple_GET_ITEM(value, i));
        }
        // A one-element tuple keeps its trailing comma, as in "(1,)".
        put(n == 1 ? ",)" : ")");
    }
}

}  // namespace

std::string shortened_repr(py::handle value, size_t shown) {
    Notation notation(shown);
    notation.put_value(value.ptr());
    return std::move(notation).shortened();
}

std::string shortened_str(py::handle value, size_t shown) {
    PyObject* v = value.ptr();
    // PyUnicode_Check admits str subclasses too; their str() is taken as the text itself.
    if (PyUnicode_Check(v)) return shortened(value, shown);
    if (PyDict_CheckExact(v) || PyList_CheckExact(v) || PyTuple_CheckExact(v)) return shortened_repr(value, shown);
    return shortened(str_of(value), shown);
}

}  // namespace orv::core
