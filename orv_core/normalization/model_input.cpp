/*
 * Does the last cleaning of a zone's items before vectorization, in a C++ form over a vector and
 * an exported form over an interpreter sequence. Both skip items made of digits alone. Only in the
 * zones "args" and "body" do they turn "+" into a space and fold white-space runs through clean.
 * The exported form rewrites the sequence item by item inside failure_of, logging a per-item
 * failure when debug is truthy. After a general failure it logs and returns the copy taken at
 * entry.
 */
#include "orv_core/normalization/model_input.hpp"

#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/regex/regex.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/state/message_rate.hpp"
#include "orv_core/core/text/text.hpp"
#include "orv_core/normalization/compiled_patterns.hpp"

namespace orv::normalization {

namespace {

bool cleans_items(std::string_view z) { return z == "args" || z == "body"; }

std::string clean(std::string_view item) {
    std::string plus_free(item);
    for (char& c : plus_free)
        if (c == '+') c = ' ';
    // Example: "a+b \t c" becomes "a b  \t c", then "a b c".
    return compiled_patterns().space_run.sub(" ", plus_free);
}

bool ascii_digits(std::string_view bytes) {
    // An empty bytes value does not count as digits, so it goes on to the zone check.
    if (bytes.empty()) return false;
    for (char c : bytes)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

void ai_data_normalization(std::vector<std::string>& data_list, std::string_view z) {
    for (std::string& item : data_list) {
        if (core::is_digits_utf8(item)) continue;
        if (cleans_items(z)) item = clean(item);
    }
}

py::object ai_data_normalization(py::handle data_list, py::handle z, py::handle log, py::handle debug) {
    // The copy is taken before any guard: a value that cannot be copied
    // fails the call.
    py::object copy = py::reinterpret_steal<py::object>(PySequence_List(data_list.ptr()));
    if (!copy) throw py::error_already_set();
    // A zone that is not text cleans nothing, so no item is changed.
    const bool zone_cleans = PyUnicode_Check(z.ptr()) && cleans_items(core::utf8(z));
    auto failure = core::failure_of([&] {
        Py_ssize_t n = PySequence_Size(data_list.ptr());
        if (n < 0) throw py::error_already_set();
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object v = py::reinterpret_steal<py::object>(PySequence_GetItem(data_list.ptr(), i));
            if (!v) throw py::error_already_set();
            const bool is_text = PyUnicode_Check(v.ptr());
            const bool is_bytes = PyBytes_Check(v.ptr());
            // A value that is neither text nor bytes aborts the whole loop. The call then returns
            // the entry copy, but items already rewritten stay rewritten in data_list.
            if (!is_text && !is_bytes) throw std::invalid_argument(core::py_errors::no_attribute(v, "isdigit"));
            if (is_text ? core::is_digits_utf8(core::utf8(v)) : ascii_digits(std::string_view(PyBytes_AS_STRING(v.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(v.ptr()))))) continue;
            if (!zone_cleans) continue;
            std::string error;
            // Bytes items in a cleaning zone are never changed; only a message is recorded for the
            // debug log.
            if (is_bytes) {
                error = "a bytes-like object is required, not 'str'";
            } else {
                py::object cleaned = core::pystr(clean(core::utf8(v)));
                // Setting can fail on an immutable sequence such as a tuple. An ordinary error
                // like that is logged and the loop goes on; any other error is rethrown.
                if (PySequence_SetItem(data_list.ptr(), i, cleaned.ptr()) == 0) continue;
                py::error_already_set e;
                if (!core::is_ordinary(e)) throw e;
                error = core::error_text(e);
            }
            if (core::truth(debug)) {
                // The log shows the item as it now stands in the sequence.
                py::object held = py::reinterpret_steal<py::object>(PySequence_GetItem(data_list.ptr(), i));
                if (!held) throw py::error_already_set();
                core::log_client_failure(log, "error", "parsing",
                                         "An error occurred while replacing \"+\" or removing many spaces in request "
                                         "data: {}, {}",
                                         {core::shown_value(held), error});
            }
        }
    });
    // On success the caller gets the same object, edited in place.
    if (!failure) return py::reinterpret_borrow<py::object>(data_list);
    core::log_client_failure(log, "error", "parsing",
                             "An error occurred in ai_data_normalization function: {}",
                             {*failure});
    return copy;
}

}  // namespace orv::normalization
