#include "orv_core/openapi/schema_reader.hpp"

#include <pybind11/gil_safe_call_once.h>

#include "orv_core/core/host/host_names.hpp"
#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/state/shared_calls.hpp"
#include "orv_core/core/state/state.hpp"
#include "orv_core/core/text/base64.hpp"
#include "orv_core/core/text/text.hpp"
#include "orv_core/openapi/document.hpp"
#include "orv_core/openapi/guard.hpp"
#include "orv_core/openapi/schema_zone_map.hpp"

namespace orv::openapi {

namespace {

constexpr std::string_view kReadingFailed = "An error occurred while processing OpenAPI schemas ({}): {}";
constexpr std::string_view kRenamingFailed = "An error occurred while updating OpenAPI schemas data: {}";

// A stored schema must never make the service fetch a URL or open a file:
// jsonref hands every reference outside the document to its loader.
void refuse_outside_reference(py::handle uri) {
    throw py::value_error("references outside the document are not followed: " + printed(uri));
}

py::object& refusing_loader() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return py::cpp_function(&refuse_outside_reference); })
        .get_stored();
}

// The text of one document: base64 of UTF-8 JSON.
py::object schema_text(py::handle value) {
    if (!PyUnicode_Check(value.ptr()))
        raise(PyExc_TypeError, core::py_errors::not_base64_input(value));
    if (!PyUnicode_IS_ASCII(value.ptr())) raise(PyExc_ValueError, "string argument should contain only ASCII characters");
    std::string ascii = core::utf8(value);
    std::string bytes;
    try {
        py::gil_scoped_release nogil;
        bytes = core::b64decode_lenient(ascii);
    } catch (const core::Base64Error& e) {
        raise(PyExc_ValueError, e.what());
    }
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

// True for a document whose "openapi" member is a text naming version 3.0.
bool is_oas30(py::handle document) {
    if (!PyDict_Check(document.ptr())) return false;
    PyObject* version = PyDict_GetItemString(document.ptr(), "openapi");
    if (!version || !PyUnicode_Check(version)) return false;
    std::string text = core::utf8(version);
    return text == "3.0" || text.rfind("3.0.", 0) == 0;
}

// Records `name` as a 3.0 document's or not: a later entry of the same name
// replaces the earlier one, and so does its dialect.
void set_oas30(py::set& names, py::handle name, bool oas30) {
    if (oas30) names.add(name);
    else names.attr("discard")(name);
}

void read_entries(py::handle data, py::handle log, StoredSchemas& read) {
    py::object entries = item(core::interp::json_loads_fn(data), "schemas");
    if (!PyList_Check(entries.ptr())) raise(PyExc_TypeError, "'schemas' is not an array");
    for (py::handle entry : snapshot(entries)) {
        if (!PyDict_Check(entry.ptr())) continue;  // not a schema entry: it cannot name a schema
        if (!has_member(entry, "schema") || !truthy(item(entry, "schema"))) continue;
        py::object document = load_document(schema_text(item(entry, "schema")));
        py::dict zone_map = oa_schema_processing(document, log);
        py::object name = item(entry, "schema_name");
        if (PyDict_SetItem(read.schemas.ptr(), name.ptr(), zone_map.ptr()) < 0) throw py::error_already_set();
        set_oas30(read.oas30_names, name, is_oas30(document));
    }
}

// Moves every name to its IDNA form; a name already held in that form keeps
// its place and takes the moved map.
void rename_to_idna(StoredSchemas& read, py::handle log) {
    for (py::handle name : snapshot(read.schemas)) {
        py::object idna = core::idna_vhost_list_normalization(name, log);
        int same = PyObject_RichCompareBool(idna.ptr(), name.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same) continue;
        py::object zone_map = item(read.schemas, name);
        if (PyDict_SetItem(read.schemas.ptr(), idna.ptr(), zone_map.ptr()) < 0) throw py::error_already_set();
        if (PyDict_DelItem(read.schemas.ptr(), name.ptr()) < 0) throw py::error_already_set();
        set_oas30(read.oas30_names, idna, read.oas30_names.contains(name));
        read.oas30_names.attr("discard")(name);
    }
}

}  // namespace

py::object load_document(py::handle text) {
    return core::interp::jsonref_loads(text, py::arg("loader") = refusing_loader(), py::arg("load_on_repr") = false);
}

StoredSchemas read_stored_schemas(py::handle data, py::handle log) {
    StoredSchemas read;
    if (auto error = failure_of([&] { read_entries(data, log, read); }))
        core::log_msg(log, "error", "openapi", core::fmt(kReadingFailed, {printed(data), core::shortened(*error)}));
    if (auto error = failure_of([&] { rename_to_idna(read, log); }))
        core::log_msg(log, "info", "ml", core::fmt(kRenamingFailed, {*error}));
    // Not guarded: a namespace that cannot be reached is the caller's failure.
    py::tuple names = py::reinterpret_steal<py::tuple>(PySequence_Tuple(read.schemas.ptr()));
    if (!names) throw py::error_already_set();
    core::shared_set(core::shared().ns, "oa_schemas_name", names);
    return read;
}

py::dict oa_schemas_processing(py::handle data, py::handle log) { return read_stored_schemas(data, log).schemas; }

}  // namespace orv::openapi
