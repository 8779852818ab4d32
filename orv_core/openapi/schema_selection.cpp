/*
 * Picks which published schema name applies to a virtual host. select_schema_name reads the name
 * tuple from shared state, then tests each name in turn. A text host goes through match on
 * std::string_view, any other host through match_any with Python's own `in` and equality. The
 * first Chosen name ends the search, while a "*" name is only remembered. Any failure is logged
 * and leaves the choice made so far.
 */
#include "orv_core/openapi/schema_selection.hpp"

#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/state/message_rate.hpp"
#include "orv_core/core/state/shared_calls.hpp"
#include "orv_core/core/state/state.hpp"
#include "orv_core/core/text/text.hpp"
#include "orv_core/openapi/document.hpp"
#include "orv_core/openapi/guard.hpp"

namespace orv::openapi {

namespace {

// Chosen ends the search at once; Fallback is only remembered, so a later Chosen name still wins;
// None skips the name.
enum class Match { Chosen, Fallback, None };

// For example, ".example.com" is chosen for "api.example.com" because it occurs there, and for
// "example.com" because it equals the host without its dot. "*.example.com" is chosen for
// "a.example.com" because ".example.com" occurs in it.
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

namespace {

// A comparison that raises in Python becomes a C++ exception, which failure_of in
// select_schema_name catches.
bool equal(py::handle a, py::handle b) {
    int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
}

// `part in whole`
bool occurs(py::handle part, py::handle whole) {
    int r = PySequence_Contains(whole.ptr(), part.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The rules for a host that is not a text, with the interpreter's own `in`
// and equality (a list host tests its elements; a number has no members).
Match match_any(py::handle name, py::handle vhost) {
    // The UTF-8 copy only decides which rule applies. The tests themselves run on Python objects,
    // and tail() yields the name without its first character.
    const std::string text = core::utf8(name);
    auto tail = [&] {
        PyObject* t = PyUnicode_Substring(name.ptr(), 1, PY_SSIZE_T_MAX);
        if (!t) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(t);
    };
    if (text.substr(0, 1) == ".") {
        if (occurs(name, vhost) || equal(tail(), vhost)) return Match::Chosen;
    } else if (text.substr(0, 2) == "*.") {
        if (occurs(tail(), vhost)) return Match::Chosen;
    } else if (text == "*") {
        return Match::Fallback;
    }
    return Match::None;
}

}  // namespace

// The caller of this entry point has no use for whether the names could be read, so the flag is
// dropped.
py::object oa_schema_name_selection(py::handle vhost, py::handle log) {
    bool names_read = true;
    return select_schema_name(vhost, log, names_read);
}

py::object select_schema_name(py::handle vhost, py::handle log, bool& names_read) {
    py::object choice = py::str("");
    // The flag stays false if shared_get throws, and becomes true only once the tuple has been
    // read.
    names_read = false;
    auto error = failure_of([&] {
        py::object stored = core::shared_get(core::shared().ns, "oa_schemas_name");
        names_read = true;
        py::list names = snapshot(stored);
        const bool host_is_text = PyUnicode_Check(vhost.ptr());
        const std::string host = host_is_text ? core::utf8(vhost) : std::string();
        for (py::handle n : names) {
            // Equality comes first and holds for any kind of value; only the
            // rules after it need the name as a text.
            if (equal(n, vhost)) {
                choice = py::reinterpret_borrow<py::object>(n);
                return;
            }
            // A non-text name that is not equal to the host raises AttributeError. The search then
            // stops, and the "*" or "" chosen so far is returned.
            if (!PyUnicode_Check(n.ptr()))
                raise(PyExc_AttributeError, core::py_errors::no_attribute(n, "startswith"));
            Match m = host_is_text ? match(core::utf8(n), host) : match_any(n, vhost);
            if (m == Match::Chosen) {
                choice = py::reinterpret_borrow<py::object>(n);
                return;
            }
            // The search goes on after a fallback, so a specific name listed after "*" is still
            // chosen.
            if (m == Match::Fallback) choice = py::reinterpret_borrow<py::object>(n);
        }
    });
    if (error) {
        constexpr std::string_view kFailed =
            "An error occurred while selecting OpenAPI schema for {} while processing the request: {}";
        core::log_client_failure(log, "error", "openapi", kFailed,
                                 [&] { return core::fmt(kFailed, {core::shown_value(vhost), *error}); });
    }
    return choice;
}

}  // namespace orv::openapi
