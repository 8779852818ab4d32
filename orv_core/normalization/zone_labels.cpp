/*
 * Builds two texts about zones. The first is a zone name in the firewall's label form. The second
 * is an origin record mapping each requested zone to the base64 of its value's UTF-8, written as
 * the interpreter prints a dict. The C++ form reads (zone, text) pairs and writes the record
 * itself, going to the interpreter only for an unusual repr and for logging. The exported form
 * works on interpreter objects, so the interpreter's own errors and dict printing apply.
 */
#include "orv_core/normalization/zone_labels.hpp"

#include <array>
#include <cstdio>

#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/state/message_rate.hpp"
#include "orv_core/core/text/base64.hpp"
#include "orv_core/core/text/text.hpp"

namespace orv::normalization {

namespace {

// Applied in this order, each to the result of the ones before it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kLabels{{
    {"uri", "URL"},
    {"args", "ARGS"},
    {"body", "BODY"},
    {"ua", "User-Agent"},
    {"cookie", "Cookie"},
    {"referer", "Referer"},
    {"other_headers", "HEADERS"},
}};

constexpr std::string_view kOriginMessage = "An error occurred while generating mz_origin for request {}: {}";

// The interpreter's error for encoding a text with a lone surrogate as
// UTF-8; empty when the text has none.
std::string surrogate_error(std::string_view s) {
    // A lone surrogate, in the UTF-8 form these texts keep it, always starts with byte ED. Texts
    // without ED skip the conversion; those with it, as U+D000..U+D7FF also have, are checked code
    // point by code point.
    if (s.find('\xED') == std::string_view::npos) return {};
    std::u32string u = core::to_u32(s);
    for (size_t i = 0; i < u.size(); ++i) {
        if (u[i] >= 0xD800 && u[i] <= 0xDFFF) {
            char buf[128];
            std::snprintf(buf, sizeof buf,
                          "'utf-8' codec can't encode character '\\u%04x' in position %zu: surrogates not allowed",
                          static_cast<unsigned>(u[i]), i);
            return buf;
        }
    }
    return {};
}

// The interpreter's repr() of a text: plain names in single quotes, anything
// else as the interpreter writes it.
std::string text_repr(std::string_view text) {
    bool plain = true;
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        // Control bytes, non-ASCII bytes, quotes and backslashes can change how repr writes a
        // text, so only texts without them are quoted here without the GIL.
        if (b < 0x20 || b >= 0x7F || c == '\'' || c == '\\') plain = false;
    }
    if (plain) return "'" + std::string(text) + "'";
    py::gil_scoped_acquire gil;
    return core::utf8(py::repr(core::pystr(text)));
}

}  // namespace

std::string zone_replace(std::string_view z) {
    std::string out(z);
    for (auto [name, label] : kLabels) out = core::replace_all(out, name, label);
    return out;
}

std::optional<std::string> mz_origin_gen(const std::vector<std::pair<std::string, std::string>>& data,
                                         const std::vector<std::string>& znlst, std::string_view request_id,
                                         py::handle log) {
    std::vector<std::pair<std::string, std::string>> record;  // insertion order
    for (const std::string& zone : znlst) {
        const std::string* value = nullptr;
        // There is no break, so when a zone appears more than once in data, its last pair is used.
        for (const auto& [k, v] : data)
            if (k == zone) value = &v;
        std::string error;
        if (!value) {
            error = text_repr(zone);  // a missing key reads as its repr
        } else {
            error = surrogate_error(*value);
        }
        if (!error.empty()) {
            core::log_client_failure(log, "error", "parsing", kOriginMessage, {core::shortened(request_id), error});
            return std::nullopt;
        }
        std::string encoded = core::b64encode(*value);
        bool replaced = false;
        for (auto& entry : record)
            if (entry.first == zone) entry.second = encoded, replaced = true;
        if (!replaced) record.emplace_back(zone, std::move(encoded));
    }
    std::string out = "{";
    for (size_t i = 0; i < record.size(); ++i) {
        if (i) out += ", ";
        // Base64 output uses only letters, digits, '+', '/' and '=', which repr never escapes, so
        // it is quoted directly.
        out += text_repr(record[i].first) + ": '" + record[i].second + "'";
    }
    return out + "}";
}

py::object mz_origin_gen(py::handle data, py::handle znlst, py::handle request_id, py::handle log) {
    try {
        py::dict record;
        for (py::handle zone : py::reinterpret_borrow<py::iterable>(znlst)) {
            py::object value = py::reinterpret_steal<py::object>(PyObject_GetItem(data.ptr(), zone.ptr()));
            if (!value) throw py::error_already_set();
            // encode() as the interpreter does it: its own errors for a
            // value that is not text or holds a lone surrogate.
            py::object bytes = value.attr("encode")("utf-8");
            if (!PyBytes_Check(bytes.ptr())) throw py::type_error("encode() did not return bytes");
            record[zone] = core::pystr(core::b64encode(std::string_view(
                PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())))));
        }
        return py::str(record);
    } catch (py::error_already_set& e) {
        // Only ordinary errors are logged and turned into False; any other error propagates.
        if (!core::is_ordinary(e)) throw;
        core::log_processing(log, py::str("error"), py::str("parsing"),
                             core::pystr(core::fmt(kOriginMessage, {core::shown_value(request_id), core::error_text(e)})));
    }
    return py::bool_(false);
}

}  // namespace orv::normalization
