#pragma once
// The interpreter's own facilities where a result is defined by them, behind
// plain C++ signatures. Each call takes the GIL itself.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace orv::core::interp {

namespace py = pybind11;

// module.name, looked up for a function-local static (`static py::object& f =
// cached("json", "loads");`). Never released, so no interpreter object is
// freed after the interpreter has finished. Needs the GIL.
py::object& cached(const char* module, const char* name);

// unidecode.unidecode(text)
std::string unidecode(std::string_view text);
// url_normalize.url_normalize(url) with its default options.
std::string url_normalize(std::string_view url);
// text.encode("latin-1", "backslashreplace").decode("unicode_escape") is
// not what callers want in general; this is codecs.decode(bytes,
// "unicode_escape") of raw bytes. Throws py::error_already_set on failure.
std::string unicode_escape_decode(std::string_view bytes);
// html.unescape(text)
std::string html_unescape(std::string_view text);
// ast.literal_eval(text); throws py::error_already_set on failure.
py::object literal_eval(std::string_view text);
// json.loads(text); throws py::error_already_set on failure.
py::object json_loads(std::string_view text);
// json.dumps(value) with the interpreter's defaults.
std::string json_dumps(py::handle value);
// "idna" codec: text.encode("idna").decode(); throws on failure.
std::string idna_encode(std::string_view text);

}  // namespace orv::core::interp
