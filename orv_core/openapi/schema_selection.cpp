#include "orv_core/openapi/schema_selection.hpp"

#include "orv_core/core/log.hpp"
#include "orv_core/core/py_errors.hpp"
#include "orv_core/core/pystr.hpp"
#include "orv_core/core/state.hpp"
#include "orv_core/openapi/document.hpp"
#include "orv_core/openapi/guard.hpp"

namespace orv::openapi {

namespace {

enum class Match { Chosen, Fallback, None };

Match match(std::string_view name, std::string_view vhost) {
    if (name == vhost) return Match::Chosen;
    if (name.substr(0, 1) == ".") {
        if (vhost.find(name) != std::string_view::npos || name.substr(1) == vhost) return Match::Chosen;
    } else if (name.substr(0, 2) == "*.") {
        if (vhost.find(name.substr(1)) != std::string_view::npos) return Match::Chosen;
    } else if (name == "*") {
        return Match::Fallback;
    }
    return Match::None;
}

}  // namespace

std::string choose_schema(const std::vector<std::string>& names, std::string_view vhost) {
    std::string choice;
    for (const auto& name : names) {
        Match m = match(name, vhost);
        if (m == Match::Chosen) return name;
        if (m == Match::Fallback) choice = name;
    }
    return choice;
}

py::str oa_schema_name_selection(py::handle vhost, py::handle log) {
    std::string choice;
    auto error = failure_of([&] {
        py::list names = snapshot(core::shared().ns.attr("oa_schemas_name"));
        const bool host_is_text = PyUnicode_Check(vhost.ptr());
        const std::string host = host_is_text ? core::utf8(vhost) : std::string();
        for (py::handle n : names) {
            if (!PyUnicode_Check(n.ptr()))
                raise(PyExc_AttributeError, core::py_errors::no_attribute(n, "startswith"));
            std::string name = core::utf8(n);
            // Only the substring rules need the host as a text; equality
            // with a text simply fails for anything else.
            if (!host_is_text && (name.substr(0, 1) == "." || name.substr(0, 2) == "*."))
                raise(PyExc_TypeError, core::py_errors::not_iterable(vhost));
            Match m = host_is_text ? match(name, host) : (name == "*" ? Match::Fallback : Match::None);
            if (m == Match::Chosen) {
                choice = name;
                return;
            }
            if (m == Match::Fallback) choice = name;
        }
    });
    if (error) {
        std::string host = printable(vhost);
        core::log_msg(log, "error", "openapi",
                      core::fmt("An error occurred while selecting OpenAPI schema for {} while processing the request: {}",
                                {host, *error}));
    }
    return core::pystr(choice);
}

}  // namespace orv::openapi
