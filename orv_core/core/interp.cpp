/*
 * Calls a handful of interpreter library functions (transliteration, URL normalisation, escape
 * decoding, HTML unescaping, literal and JSON parsing and dumping, IDNA encoding) on C++ text.
 * Each wrapper takes the GIL first, keeps its callable in a function-local static reference from
 * cached, converts the input with pystr and the result back with utf8.
 */
#include "orv_core/core/interp.hpp"

#include "orv_core/core/pystr.hpp"

namespace orv::core::interp {

py::object& cached(const char* module, const char* name) {
    // If the import or attribute lookup throws, the caller's static stays uninitialised and the
    // next call tries again, since C++ retries a static initialisation that threw.
    return *new py::object(py::module_::import(module).attr(name));
}

std::string unidecode(std::string_view text) {
    py::gil_scoped_acquire gil;
    // The GIL is taken on the line above because this first-time lookup can import a module and
    // run interpreter code.
    static py::object& f = cached("unidecode", "unidecode");
    return utf8(f(pystr(text)));
}

std::string url_normalize(std::string_view url) {
    py::gil_scoped_acquire gil;
    static py::object& f = cached("url_normalize", "url_normalize");
    return utf8(f(pystr(url)));
}

std::string unicode_escape_decode(std::string_view bytes) {
    py::gil_scoped_acquire gil;
    static py::object& f = cached("codecs", "decode");
    return utf8(f(py::bytes(bytes.data(), bytes.size()), "unicode_escape"));
}

std::string html_unescape(std::string_view text) {
    py::gil_scoped_acquire gil;
    static py::object& f = cached("html", "unescape");
    return utf8(f(pystr(text)));
}

py::object literal_eval(std::string_view text) {
    py::gil_scoped_acquire gil;
    static py::object& f = cached("ast", "literal_eval");
    return f(pystr(text));
}

py::object json_loads(std::string_view text) {
    py::gil_scoped_acquire gil;
    static py::object& f = cached("json", "loads");
    return f(pystr(text));
}

std::string json_dumps(py::handle value) {
    py::gil_scoped_acquire gil;
    static py::object& f = cached("json", "dumps");
    return utf8(f(value));
}

std::string idna_encode(std::string_view text) {
    py::gil_scoped_acquire gil;
    py::object b = pystr(text).attr("encode")("idna");
    return std::string(py::bytes(b));
}

}  // namespace orv::core::interp
