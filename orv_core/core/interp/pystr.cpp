/*
 * Converts between the interpreter's texts, bytes and path objects and the UTF-8 strings held in
 * C++, and builds the texts that messages show for values and errors. Lenient conversions carry
 * lone surrogates through "surrogatepass"; strict ones leave the interpreter's own encode or
 * decode error. The message helpers (printable, shortened, error_text) never let an ordinary error
 * from formatting escape, and cut long texts with shortened_from_head, converting only the head
 * that the masking reads. Every function here needs the GIL, except error_text of an interpreter
 * error and is_ordinary, which take it themselves.
 */
#include "orv_core/core/interp/pystr.hpp"

#include <algorithm>
#include <cerrno>

#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/text/secrets.hpp"
#include "orv_core/core/text/text.hpp"

namespace orv::core {

std::string utf8(py::handle s) {
    if (!PyUnicode_Check(s.ptr())) {
        throw py::type_error("expected str, got " + py_errors::type_name(s));
    }
    Py_ssize_t size = 0;
    // PyUnicode_AsUTF8AndSize returns the UTF-8 that the str keeps for its own life, so it is
    // copied into the result at once.
    const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (data) return std::string(data, static_cast<size_t>(size));
    PyErr_Clear();  // lone surrogates: take the slow, lossless path
    py::object b = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    // A null result leaves the encoder's error set, and error_already_set carries it to the
    // caller.
    if (!b) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

std::string utf8_strict(py::handle s) {
    if (!PyUnicode_Check(s.ptr()))
        throw py::type_error("write() argument must be str, not " + py_errors::type_name(s));
    Py_ssize_t size = 0;
    // On a lone surrogate this sets UnicodeEncodeError, which is rethrown as it is, with no
    // fallback.
    const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
}

std::string encoded(py::handle text) {
    // The type is checked first so that a non-str gets the AttributeError that calling .encode on
    // it would give, not the TypeError of utf8_strict.
    if (!PyUnicode_Check(text.ptr())) {
        throw py::attribute_error(py_errors::no_attribute(text, "encode"));
    }
    return utf8_strict(text);
}

std::string fs_path(py::handle path) {
    // PyOS_FSPath returns a new reference to a str or bytes; bytes go on unchanged to the copy
    // below.
    auto p = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!p) throw py::error_already_set();
    // os.fsencode(): a name that is no UTF-8 comes back to its own bytes.
    if (PyUnicode_Check(p.ptr())) p = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(p.ptr()));
    if (!p) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(p.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(p.ptr())));
}

std::string fs_text(py::handle path) {
    std::string bytes = fs_path(path);
    // Decoded with the file system's encoding and error handler; surrogates this produces then
    // travel through utf8's surrogatepass.
    auto text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    if (!text) throw py::error_already_set();
    return utf8(text);
}

py::str pystr(std::string_view text) {
    // "surrogatepass" accepts the three-byte surrogate forms that utf8 writes, so a text goes out
    // and comes back unchanged; other bad bytes still raise UnicodeDecodeError.
    PyObject* o = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

py::str decode_utf8(std::string_view bytes) {
    PyObject* o = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

bool truth(py::handle value) {
    // PyObject_IsTrue returns -1 with an error set, 0 for false and 1 for true.
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

std::string str_of(py::handle value) {
    py::object s = py::reinterpret_steal<py::object>(PyObject_Str(value.ptr()));
    if (!s) throw py::error_already_set();
    return utf8(s);
}

std::string shown_value(py::handle value) { return shortened(std::string_view(printable(value))); }

std::string shortened(py::handle text, size_t shown) {
    if (!PyUnicode_Check(text.ptr())) throw py::type_error("a text was expected");
    // Length is counted in code points, so `shown` counts characters, not bytes.
    const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr()));
    if (length <= shown) return utf8(text);
    // ASCII is stored as UTF-8 already.
    if (PyUnicode_IS_ASCII(text.ptr()))
        return shortened_from_head(std::string_view(static_cast<const char*>(PyUnicode_DATA(text.ptr())), length),
                                   shown, length, true);
    // Otherwise only the part the masking reads is converted: as many
    // characters as it reads bytes past the cut.
    const size_t head_chars = std::min(length, shown + mask_reach());
    auto head = py::reinterpret_steal<py::object>(
        PyUnicode_Substring(text.ptr(), 0, static_cast<Py_ssize_t>(head_chars)));
    if (!head) throw py::error_already_set();
    // The last argument is true when the head is the whole text, that is when shown + mask_reach()
    // reaches its length.
    return shortened_from_head(utf8(head), shown, length, head_chars == length);
}

std::string printable(py::handle value) {
    for (auto form : {PyObject_Str, PyObject_Repr}) {
        try {
            py::object s = py::reinterpret_steal<py::object>(form(value.ptr()));
            if (!s) throw py::error_already_set();
            return utf8(s);
        } catch (py::error_already_set& e) {
            // Only ordinary errors move on to repr() and then to the type name; KeyboardInterrupt,
            // SystemExit and GeneratorExit propagate.
            if (!is_ordinary(e)) throw;
        }
    }
    return "<" + py_errors::type_name(value) + " object>";
}

std::string error_text(const std::exception& e) {
    // An interpreter error goes to the overload that takes the GIL and formats str() of its value.
    if (auto* pe = dynamic_cast<const py::error_already_set*>(&e)) return error_text(*pe);
    // Raised by this service: whoever raised it shortened the peer text it
    // quotes, and the reason around that must stay readable.
    constexpr size_t kShownOwnErrorChars = 4 * kShownPeerChars;
    return shortened(std::string_view(e.what()), kShownOwnErrorChars);
}

std::string error_text(const py::error_already_set& e) {
    py::gil_scoped_acquire gil;
    try {
        return shortened(str_of(e.value()));
    } catch (...) {
        // str(e) itself failed (for instance at the recursion limit): name
        // the error's type rather than format it again.
        PyObject* type = e.type().ptr();
        // The stored type may be null or not a type object, so it is checked before its tp_name is
        // read.
        return type && PyType_Check(type) ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "error";
    }
}

void raise_os_error(int err) {
    // PyErr_SetFromErrno reads errno, so it is set first; the OSError subclass is chosen from that
    // value.
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

bool is_ordinary(const py::error_already_set& e) {
    py::gil_scoped_acquire gil;
    return !(e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit) ||
             e.matches(PyExc_GeneratorExit));
}

}  // namespace orv::core
