/*
 * Decodes base64 found in analysis requests. A named request field gets lenient decoding and is
 * read as UTF-8 with invalid sequences dropped. A zone item is decoded only when, after two
 * URL-decoding passes, it passes core::is_base64 with none, one or two "=" appended. The plain C++
 * routines work on std::string. The py::handle overloads convert the interpreter's values, return
 * values that are not text unchanged, and log ordinary failures instead of raising them.
 */
#include "orv_core/normalization/base64_decode.hpp"

#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/state/message_rate.hpp"
#include "orv_core/core/text/base64.hpp"
#include "orv_core/core/text/text.hpp"
#include "orv_core/normalization/url_decode.hpp"
#include "orv_core/normalization/utf8_decode.hpp"

namespace orv::normalization {

namespace {

// Each padded candidate is tested only after both passes, and a decoded text gets both passes
// again.
std::string twice_urldecoded(std::string_view text) { return data_urldecode(data_urldecode(text)); }

}  // namespace

// Callers pass text that already passed core::is_base64, as zone_b64decode_preprocessing does.
std::string b64decode(std::string_view canonical) { return b64decode_lenient(canonical); }

std::string dyn_b64_value(std::string_view field) {
    // The UTF-8 step rewrites the decoded buffer in place, so the text keeps that buffer's
    // capacity. A Base64Error from the lenient decoder reaches the caller.
    std::string text = utf8_decode_dropping_in_place(b64decode_lenient(field));
    // The bytes dropped as no UTF-8 leave their room behind: a text that
    // kept less than half of it gives the rest back, so that a zone is held
    // at what it kept (a zone of megabytes of 0xFF keeps nothing).
    if (text.size() < text.capacity() / 2) text.shrink_to_fit();
    return text;
}

// Any failure that core::failure_of reports inside the lambda ends the logged message as its last
// part, and the empty text is returned in its place.
std::string get_dyn_b64_v(py::handle jdata, py::handle k, py::handle request_id, py::handle log) {
    std::string decoded;
    auto error = core::failure_of([&] {
        // PyObject_GetItem returns a new reference, which is stolen here. Null means an error is
        // set, such as a missing member.
        py::object value = py::reinterpret_steal<py::object>(PyObject_GetItem(jdata.ptr(), k.ptr()));
        if (!value) throw py::error_already_set();
        // A value that is not text fails with the interpreter's own message for a missing "encode"
        // attribute.
        if (!PyUnicode_Check(value.ptr())) throw Base64Error(core::py_errors::no_attribute(value, "encode"));
        // Encoding refuses lone surrogates with the interpreter's own error.
        // An ASCII text is read in place: a zone of megabytes is not copied.
        Py_ssize_t size = 0;
        // The UTF-8 buffer belongs to the str object. `value` holds it alive until dyn_b64_value
        // has copied out of the view.
        const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
        if (!utf8) throw py::error_already_set();
        decoded = dyn_b64_value(std::string_view(utf8, static_cast<size_t>(size)));
    });
    if (!error) return decoded;
    // A request can carry seven such zones, and a client send it at will.
    constexpr std::string_view kFailed = "An error occurred while extracting {} from request {}: {}";
    // The key and the request id are shown through shown_value, and the message is formatted
    // inside the lambda handed to log_client_failure.
    core::log_client_failure(log, "error", "parsing", kFailed, [&] {
        return core::fmt(kFailed, {core::shown_value(k), core::shown_value(request_id), *error});
    });
    return {};
}

std::string zone_b64decode_preprocessing(std::string_view item) {
    // Items of fewer than four code points, such as "abc", are returned unchanged.
    if (core::code_points(item) < 4) return std::string(item);
    std::string candidate(item);
    // Up to three candidates are tried: the item as it is, then with "=", then with "==". The "="
    // is appended to the candidate before it is URL-decoded.
    for (int pads = 0; pads < 3; ++pads) {
        if (pads) candidate += '=';
        std::string decoded = twice_urldecoded(candidate);
        if (!core::is_base64(decoded)) continue;
        std::optional<std::string> text = utf8_decode_strict(b64decode(decoded));
        // The first candidate that passes is_base64 decides the result. If its bytes are not
        // strict UTF-8, the item is kept, and no further padding is tried.
        if (!text) return std::string(item);  // not UTF-8: no further candidate
        return twice_urldecoded(*text);
    }
    // None of the three candidates passed is_base64.
    return std::string(item);
}

void zone_b64decode(std::vector<std::string>& data_list) {
    for (std::string& item : data_list) item = zone_b64decode_preprocessing(item);
}

// The item comes back as the same object when it is not text. `log` is unused.
py::object zone_b64decode_preprocessing(py::handle item, py::handle /*log*/) {
    if (!PyUnicode_Check(item.ptr())) return py::reinterpret_borrow<py::object>(item);
    return core::pystr(zone_b64decode_preprocessing(core::utf8(item)));
}

py::object zone_b64decode(py::handle data_list, py::handle z, py::handle log) {
    // The length is read once, before any item is replaced.
    Py_ssize_t n = PySequence_Size(data_list.ptr());
    if (n < 0) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(data_list.ptr(), i));
        if (!item) throw py::error_already_set();
        // Items that are not text are left in place without a message.
        if (!PyUnicode_Check(item.ptr())) continue;
        py::object decoded;
        try {
            decoded = zone_b64decode_preprocessing(item, log);
        } catch (py::error_already_set& e) {
            // Only errors that core::is_ordinary accepts are logged, and then the loop moves on to
            // the next item. Any other error propagates.
            if (!core::is_ordinary(e)) throw;
            core::log_processing(log, py::str("error"), py::str("parsing"),
                                 core::pystr(core::fmt("An error occurred while base64-decoding value in zone {}: {}",
                                                       {core::shown_value(z), core::error_text(e)})));
            continue;
        }
        // Storing can fail, for example on a tuple. That failure is logged with the zone name, and
        // the item keeps its old value.
        if (PySequence_SetItem(data_list.ptr(), i, decoded.ptr()) < 0) {
            py::error_already_set e;
            if (!core::is_ordinary(e)) throw e;
            core::log_processing(
                log, py::str("error"), py::str("parsing"),
                core::pystr(core::fmt("An error occurred while updating the value to data decoded in Base64 in zone {}: {}",
                                      {core::shown_value(z), core::error_text(e)})));
        }
    }
    return py::reinterpret_borrow<py::object>(data_list);
}

py::object urldecode_spec_char_replace(py::handle data, py::handle log) {
    // A value that is not text is logged with the pattern-subject error and its printable form,
    // then returned unchanged.
    if (PyUnicode_Check(data.ptr())) return core::pystr(urldecode_spec_char_replace(core::utf8(data)));
    core::log_processing(log, py::str("error"), py::str("parsing"),
                         core::pystr(core::fmt("An error occurred while normalizing data from URL-encoded format: {} ({})",
                                               {core::py_errors::not_a_pattern_subject(data), core::printable(data)})));
    return py::reinterpret_borrow<py::object>(data);
}

py::object data_urldecode(py::handle data, py::handle log) {
    if (PyUnicode_Check(data.ptr())) return core::pystr(data_urldecode(core::utf8(data)));
    // As the steps would go: the overlong fix reports and hands `data` on,
    // then the percent-decoding fails on it.
    urldecode_spec_char_replace(data, log);
    // So a value that is not text logs two messages, the overlong fix's first, and is returned
    // unchanged.
    core::log_processing(log, py::str("error"), py::str("parsing"),
                         core::pystr(core::fmt("An error occurred while decoding data from URL-encoded format: {}",
                                               {core::py_errors::not_a_pattern_subject(data)})));
    return py::reinterpret_borrow<py::object>(data);
}

}  // namespace orv::normalization
