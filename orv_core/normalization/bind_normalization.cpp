// Exports of request normalization. Each binder converts the interpreter's
// values once and calls the plain C++ routine; values that are not text get
// what the routine's own steps would give them (its neutral value, its
// logged message, or the interpreter's ordinary error).
#include <pybind11/stl.h>

#include "orv_core/binders.hpp"
#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/normalization/base64_decode.hpp"
#include "orv_core/normalization/compiled_patterns.hpp"
#include "orv_core/normalization/model_input.hpp"
#include "orv_core/normalization/multipart.hpp"
#include "orv_core/normalization/white_list.hpp"
#include "orv_core/normalization/zone_labels.hpp"
#include "orv_core/normalization/zone_normalizer.hpp"

namespace orv {

namespace {

namespace nz = orv::normalization;
using core::pystr;
using core::utf8;

// PyUnicode_Check also accepts subclasses of str.
bool is_text(py::handle v) { return PyUnicode_Check(v.ptr()); }

// The error of calling a text method (replace, strip) on a value that is not
// text, as the interpreter raises it.
[[noreturn]] void not_text(py::handle v, const char* method) {
    // Bytes and bytearray have these methods. Called with text arguments, those methods raise this
    // TypeError, so the same error is raised here.
    if (PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr()))
        throw py::type_error("a bytes-like object is required, not 'str'");
    // Every other type gets the AttributeError for the missing method.
    throw py::attribute_error(core::py_errors::no_attribute(v, method));
}

}  // namespace

void bind_normalization(py::module_& m) {
    // Compiled now, in the process that forks the analysis workers.
    nz::compiled_patterns();

    m.def(
        "get_dyn_b64_v",
        [](py::object jdata, py::object k, py::object request_id, py::object log) {
            // The plain result is turned into the interpreter's str only here.
            return pystr(nz::get_dyn_b64_v(jdata, k, request_id, log));
        },
        py::arg("jdata"), py::arg("k"), py::arg("request_id"), py::arg("log"),
        "Member k of the analysis request, base64-decoded leniently and read as UTF-8 (invalid\n"
        "sequences dropped); the empty text after a logged failure.");

    m.def(
        "urldecode_spec_char_replace",
        [](py::object data, py::object log) { return nz::urldecode_spec_char_replace(data, log); },
        py::arg("data"), py::arg("log"),
        "data with the overlong forms %C0%A0..%C0%AF rewritten as %20..%2F.");

    m.def(
        "data_urldecode", [](py::object data, py::object log) { return nz::data_urldecode(data, log); },
        py::arg("data"), py::arg("log"),
        "data URL-decoded in two passes of overlong fix and percent-decoding (\"+\" kept).");

    m.def(
        "zone_b64decode_preprocessing",
        [](py::object item, py::object log) { return nz::zone_b64decode_preprocessing(item, log); },
        py::arg("item"), py::arg("log"),
        "The decoded text of an item that is base64 of UTF-8 text after URL decoding (as it is or\n"
        "with \"=\" or \"==\" appended); any other item unchanged.");

    m.def(
        "zone_b64decode",
        [](py::object data_list, py::object z, py::object log) { return nz::zone_b64decode(data_list, z, log); },
        py::arg("data_list"), py::arg("z"), py::arg("log"),
        "Replaces every text item of data_list by zone_b64decode_preprocessing of it, in place,\n"
        "and returns data_list.");

    m.def(
        "req_data_normalization",
        [](py::object z, py::object data, py::object boundary, py::object log, py::object debug) {
            // A non-text `data` raises the "split" error before `z`, `boundary` or `debug` are
            // looked at.
            if (!is_text(data)) not_text(data, "split");
            // A zone name that is not text names no zone.
            std::string zone = is_text(z) ? utf8(z) : std::string();
            // `boundary` and `debug` are reduced to their truth values while the GIL is still
            // held.
            const bool multipart = core::truth(boundary);
            const bool dbg = core::truth(debug);
            // The value is copied into a std::string before the GIL is released. Only plain
            // strings and flags, with `log` passed through, reach the section that runs without
            // it.
            std::string value = utf8(data), out;
            {
                py::gil_scoped_release nogil;
                out = nz::req_data_normalization(zone, value, multipart, log, dbg);
            }
            // The GIL is held again here, as the block above has ended.
            return pystr(out);
        },
        py::arg("z"), py::arg("data"), py::arg("boundary"), py::arg("log"), py::arg("debug"),
        "The normalized text of one zone value: its distinct decoded and cleaned items, sorted\n"
        "without regard to case and joined by CR LF.");

    m.def(
        "is_boundary",
        [](py::object headers, py::object log) { return pystr(nz::is_boundary(py::handle(headers), log)); },
        py::arg("headers"), py::arg("log"),
        "The multipart boundary named by the other header lines, or the empty text.");

    m.def(
        "get_boundary_data",
        [](py::object data, py::object boundary) -> py::object {
            // A falsy boundary, such as the empty text or None, returns `data` as it is, even when
            // `data` is not text.
            if (!core::truth(boundary)) return data;
            // The boundary is checked before `data`, so a non-text boundary's error is the one
            // raised.
            if (!is_text(boundary))
                throw py::type_error(core::py_errors::cannot_concatenate(boundary));
            if (!is_text(data)) not_text(data, "replace");
            auto parts = nz::get_boundary_data(utf8(data), utf8(boundary));
            // A single string from the routine becomes one str, and a vector of parts becomes a
            // list of str.
            if (auto* text = std::get_if<std::string>(&parts)) return pystr(*text);
            py::list out;
            for (const std::string& p : std::get<std::vector<std::string>>(parts)) out.append(pystr(p));
            return out;
        },
        py::arg("data"), py::arg("boundary"),
        "The non-empty, stripped parts of a multipart body; data itself when boundary is empty.");

    m.def(
        "ai_data_normalization",
        [](py::object data_list, py::object z, py::object log, py::object debug) {
            return nz::ai_data_normalization(data_list, z, log, debug);
        },
        py::arg("data_list"), py::arg("z"), py::arg("log"), py::arg("debug"),
        "In the zones args and body, every item that is not digits only gets \"+\" as a space and\n"
        "white-space runs as one space, in place; returns data_list.");

    m.def(
        "is_wl_zone",
        [](py::object data, py::object z) {
            // A zone name that is not text names no zone.
            std::string zone = is_text(z) ? utf8(z) : std::string();
            // A non-text zone name was turned into the empty zone above.
            if (is_text(data)) return nz::is_wl_zone(utf8(data), zone);
            if (PyBytes_Check(data.ptr())) {
                std::string_view bytes(PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())));
                // is_wl_bytes answers for bytes when it can. When it returns nothing, the regex
                // error for a string pattern on bytes is raised.
                if (auto white = nz::is_wl_bytes(bytes, zone)) return *white;
                throw py::type_error("cannot use a string pattern on a bytes-like object");
            }
            // Objects without a length raise here with the interpreter's own error.
            Py_ssize_t n = PyObject_Size(data.ptr());
            if (n < 0) throw py::error_already_set();
            // An object longer than kWlMaxLength is not on the white list, and no error is raised.
            // A shorter one gets the "strip" error below.
            if (static_cast<size_t>(n) > nz::kWlMaxLength) return false;
            not_text(data, "strip");
        },
        py::arg("data"), py::arg("z"), "True when the zone item is on the white list of benign values.");

    m.def(
        "zone_replace",
        [](py::object z) {
            // A zone name that is not text raises the "replace" error.
            if (!is_text(z)) not_text(z, "replace");
            return pystr(nz::zone_replace(utf8(z)));
        },
        py::arg("z"), "Internal zone names replaced by the firewall's zone labels.");

    m.def(
        "mz_origin_gen",
        [](py::object data, py::object znlst, py::object request_id, py::object log) {
            // The interpreter's objects are passed on unconverted. mz_origin_gen does its own
            // conversion and logging.
            return nz::mz_origin_gen(data, znlst, request_id, log);
        },
        py::arg("data"), py::arg("znlst"), py::arg("request_id"), py::arg("log"),
        "The origin record of the zones in znlst: their texts in base64, in the interpreter's\n"
        "dictionary syntax; False after a logged error.");
}

}  // namespace orv
