/*
 * Turns virtual-host entries into their IDNA form or their model name. The two exported wrappers
 * accept any interpreter value. A value that is not a text, or a failed IDNA conversion, is logged
 * through the given log, and the value is handed back unchanged instead of raising.
 */
#include "orv_core/core/host/host_names.hpp"

#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/text/text.hpp"

namespace orv::core {

namespace {

constexpr std::string_view kIdnaFailed = "An error occurred while IDNA normalization for virtual host {}: {}";
constexpr std::string_view kNormalizeFailed = "An error occurred while normalizing vhost {}: {}";

// What the interpreter says when a non-text value is tested for a prefix.
std::string not_a_text(py::handle value) {
    // Uses the interpreter's own missing-attribute wording, so the log reads as if startswith had
    // been called on the value.
    return py_errors::no_attribute(value, "startswith");
}

void log_not_a_text(py::handle vhost, py::handle log) {
    log_msg(log, "error", "parsing", fmt(kNormalizeFailed, {shown_value(vhost), not_a_text(vhost)}));
}

}  // namespace

std::string idna_form(std::string_view vhost) {
    // Only the part after a leading dot goes through the codec, and the dot is put back in front.
    // The codec would otherwise see an empty first label and fail.
    if (!vhost.empty() && vhost.front() == '.') return "." + interp::idna_encode(vhost.substr(1));
    return interp::idna_encode(vhost);
}

std::string model_name(std::string_view vhost) {
    if (vhost == "*") return "all";
    if (vhost.substr(0, 1) == ".") return std::string(vhost.substr(1));
    if (vhost.substr(0, 2) == "*.") return "sub_" + std::string(vhost.substr(2));
    return std::string(vhost);
}

py::object idna_vhost_list_normalization(py::handle vhost, py::handle log) {
    if (!PyUnicode_Check(vhost.ptr())) {
        log_not_a_text(vhost, log);
        return py::reinterpret_borrow<py::object>(vhost);
    }
    std::string text = utf8(vhost);
    try {
        return pystr(idna_form(text));
    } catch (py::error_already_set& e) {
        // Only errors that is_ordinary accepts are logged and swallowed; any other error
        // propagates unchanged.
        if (!is_ordinary(e)) throw;
        log_msg(log, "error", "parsing", fmt(kIdnaFailed, {shortened(text), error_text(e)}));
        return py::reinterpret_borrow<py::object>(vhost);
    }
}

py::object vhost_normalization(py::handle vhost, py::handle log) {
    if (!PyUnicode_Check(vhost.ptr())) {
        log_not_a_text(vhost, log);
        return py::reinterpret_borrow<py::object>(vhost);
    }
    return pystr(model_name(utf8(vhost)));
}

}  // namespace orv::core
