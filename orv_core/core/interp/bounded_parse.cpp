#include "orv_core/core/interp/bounded_parse.hpp"

#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"

namespace orv::core::interp {

py::object literal_eval_within(std::string_view text, const ParseLimits& limits, std::string_view what) {
    check_parse_limits(text, Syntax::Literal, limits, what);
    return literal_eval(text);
}

namespace {

// The scan of a str's text: its UTF-8 (the form the interpreter caches), or
// the surrogate-passing form of one that holds lone surrogates.
void check_str(py::handle text, Syntax syntax, const ParseLimits& limits, std::string_view what = "the answer") {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) {
        check_parse_limits(std::string_view(data, static_cast<size_t>(size)), syntax, limits, what);
        return;
    }
    PyErr_Clear();
    check_parse_limits(utf8(text), syntax, limits, what);
}

}  // namespace

py::object literal_eval_within(py::handle text, const ParseLimits& limits, std::string_view what) {
    if (PyUnicode_Check(text.ptr())) check_str(text, Syntax::Literal, limits, what);
    return ast_literal_eval(text);  // another value: the interpreter's own error
}

py::object json_loads_within(std::string_view text, const ParseLimits& limits) {
    check_parse_limits(text, Syntax::Json, limits);
    return json_loads(text);
}

py::object json_loads_within(py::handle text, const ParseLimits& limits) {
    if (PyUnicode_Check(text.ptr())) check_str(text, Syntax::Json, limits);
    return json_loads_fn(text);
}

}  // namespace orv::core::interp
