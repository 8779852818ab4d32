/*
 * Normalizes virtual-host names in two ways: an IDNA-encoded form that keeps a leading dot, and
 * the model-file name form that maps "*" to "all", drops a leading dot and turns a "*." prefix
 * into "sub_". The interpreter-facing wrappers accept any object. A non-text value, or an ordinary
 * IDNA failure, is logged under "parsing" and the input comes back unchanged, while any other
 * interpreter error propagates.
 */
#include "orv_core/analysis/host_names.hpp"

#include "orv_core/core/interp.hpp"
#include "orv_core/core/log.hpp"
#include "orv_core/core/pystr.hpp"

namespace orv::analysis {

namespace {

constexpr std::string_view kIdnaFailed = "An error occurred while IDNA normalization for virtual host {}: {}";
constexpr std::string_view kNormalizeFailed = "An error occurred while normalizing vhost {}: {}";

// The text form of a value for a message; a value whose str() itself fails
// must not turn the logged failure into a raised one.
std::string printable(py::handle value) {
    try {
        return core::str_of(value);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        // When str() fails with an ordinary error, the message shows the type name in angle
        // brackets instead, e.g. "<Foo object>".
        return std::string("<") + Py_TYPE(value.ptr())->tp_name + " object>";
    }
}

// What the interpreter says when a non-text value is tested for a prefix.
std::string not_a_text(py::handle value) {
    return std::string("'") + Py_TYPE(value.ptr())->tp_name + "' object has no attribute 'startswith'";
}

void log_not_a_text(py::handle vhost, py::handle log) {
    core::log_msg(log, "error", "parsing", core::fmt(kNormalizeFailed, {printable(vhost), not_a_text(vhost)}));
}

}  // namespace

std::string idna_form(std::string_view vhost) {
    // The dot is split off before encoding and put back after, so ".a.com" encodes only "a.com".
    if (!vhost.empty() && vhost.front() == '.') return "." + core::interp::idna_encode(vhost.substr(1));
    return core::interp::idna_encode(vhost);
}

std::string model_name(std::string_view vhost) {
    // Checked in this order, so "*" alone becomes "all", ".a.com" becomes "a.com" and "*.a.com"
    // becomes "sub_a.com"; substr clamps, so short or empty names fall through unchanged.
    if (vhost == "*") return "all";
    if (vhost.substr(0, 1) == ".") return std::string(vhost.substr(1));
    if (vhost.substr(0, 2) == "*.") return "sub_" + std::string(vhost.substr(2));
    return std::string(vhost);
}

std::string idna_or_unchanged(std::string_view vhost, py::handle log) {
    try {
        return idna_form(vhost);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        // On an ordinary failure the original name is logged with the error text and returned as
        // it is.
        core::log_msg(log, "error", "parsing", core::fmt(kIdnaFailed, {vhost, core::error_text(e)}));
        return std::string(vhost);
    }
}

py::object idna_vhost_list_normalization(py::handle vhost, py::handle log) {
    if (!PyUnicode_Check(vhost.ptr())) {
        log_not_a_text(vhost, log);
        // A non-str is logged with the wording of the interpreter's AttributeError and returned as
        // the same object.
        return py::reinterpret_borrow<py::object>(vhost);
    }
    std::string text = core::utf8(vhost);
    try {
        return core::pystr(idna_form(text));
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        core::log_msg(log, "error", "parsing", core::fmt(kIdnaFailed, {text, core::error_text(e)}));
        return py::reinterpret_borrow<py::object>(vhost);
    }
}

py::object vhost_normalization(py::handle vhost, py::handle log) {
    if (!PyUnicode_Check(vhost.ptr())) {
        log_not_a_text(vhost, log);
        return py::reinterpret_borrow<py::object>(vhost);
    }
    // No error handling here: unlike idna_form, model_name makes no interpreter call.
    return core::pystr(model_name(core::utf8(vhost)));
}

}  // namespace orv::analysis
