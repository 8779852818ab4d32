/*
 * Parses the firewall's API configuration line. api_conf_value finds the token that names a part,
 * and get_api_and_proxy turns its value into a normalized base URL for "host" or a proxy map for
 * other parts, with an http scheme added when the value has none.
 */
#include "orv_core/core/host/config_line.hpp"

#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/text/text.hpp"

namespace orv::core {

namespace {

// Removes every occurrence of `what` from `text` (str.replace(what, "")).
std::u32string remove_all(std::u32string_view text, std::u32string_view what) {
    std::u32string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t p = text.find(what, i);
        if (p == std::u32string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, p - i));
        // The search resumes after the removed occurrence, so matches do not overlap: removing
        // "aa" from "aaa" leaves "a".
        i = p + what.size();
    }
    return out;
}

}  // namespace

py::dict proxy_map(py::object url) {
    py::dict d;
    d["http"] = url;
    d["https"] = url;
    return d;
}

std::string add_url_schema(const std::string& url) {
    std::string head = ascii_lower(url.substr(0, 8));
    if (head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0) return url;
    return "http://" + url;
}

py::object add_url_schema(py::handle url, py::handle log) {
    // A non-str url is logged with the interpreter's AttributeError text for .lower, and returned
    // as it was.
    if (!PyUnicode_Check(url.ptr())) {
        log_msg(log, "error", "settings",
                fmt("An error occurred while adding the schema to URL: {}", {py_errors::no_attribute(url, "lower")}));
        return py::reinterpret_borrow<py::object>(url);
    }
    return pystr(add_url_schema(utf8(url)));
}

std::optional<std::string> api_conf_value(const std::string& part, const std::string& line) {
    // For "sys" the prefix is "sys_proxy="; for "host" it is "host=".
    std::u32string prefix = to_u32(part == "host" ? "host=" : part + "_proxy=");
    // The views split_ws returns point into `text`, which must outlive the loop.
    const std::u32string text = to_u32(line);
    for (std::u32string_view token : split_ws(text)) {
        // Semicolons at either end are stripped, and then every occurrence of the prefix is
        // removed, not only the first: the token "host=a.b;" gives "a.b".
        token = strip_chars(token, U";");
        if (token.compare(0, prefix.size(), prefix) == 0) return to_utf8(remove_all(token, prefix));
    }
    return std::nullopt;
}

py::object get_api_and_proxy(py::handle cur, py::handle s, py::handle log) {
    if (!PyUnicode_Check(cur.ptr())) throw py::type_error(py_errors::unsupported_plus_text(cur));
    if (!PyUnicode_Check(s.ptr())) throw py::attribute_error(py_errors::no_attribute(s, "split"));
    std::string part = utf8(cur);
    bool host = part == "host";
    std::optional<std::string> value = api_conf_value(part, utf8(s));
    if (!value) return py::bool_(false);
    // An empty value or "none" means no host (empty text) or no proxy (None under both schemes).
    if (value->empty() || *value == "none") return host ? py::object(py::str("")) : proxy_map(py::none());
    py::object url = add_url_schema(pystr(*value), log);
    if (!host) return proxy_map(url);
    std::string u = utf8(url);
    if (u.find("/qw-api") == std::string::npos) u += "/qw-api/";
    return pystr(interp::url_normalize(u));
}

}  // namespace orv::core
