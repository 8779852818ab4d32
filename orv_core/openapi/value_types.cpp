#include "orv_core/openapi/value_types.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "orv_core/core/state/log.hpp"
#include "orv_core/openapi/document.hpp"
#include "orv_core/openapi/guard.hpp"

namespace orv::openapi {

namespace {

constexpr std::size_t kMaxDepth = 1000;

bool is_container(py::handle v) { return PyDict_Check(v.ptr()) || PyList_Check(v.ptr()); }

void set_type(py::handle result_dict, py::handle key, py::handle value) {
    if (PyObject_SetItem(result_dict.ptr(), key.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))) < 0)
        throw py::error_already_set();
}

void walk(py::handle data, py::handle result_dict, py::handle log, std::vector<PyObject*>& open);

// Walks a nested container unless it is already being walked further out.
void descend(py::handle value, py::handle result_dict, py::handle log, std::vector<PyObject*>& open) {
    if (std::find(open.begin(), open.end(), value.ptr()) != open.end()) return;
    walk(value, result_dict, log, open);
}

void walk_level(py::handle data, py::handle result_dict, py::handle log, std::vector<PyObject*>& open) {
    if (PyDict_Check(data.ptr())) {
        py::list items = py::reinterpret_steal<py::list>(PyDict_Items(data.ptr()));
        if (!items) throw py::error_already_set();
        for (py::handle pair : items) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
            py::object v = deref(kv[1]);
            if (is_container(v)) descend(v, result_dict, log, open);
            set_type(result_dict, kv[0], v);
        }
    } else if (PyList_Check(data.ptr())) {
        for (py::handle element : snapshot(data)) {
            py::object v = deref(element);
            if (is_container(v))
                descend(v, result_dict, log, open);
            else
                set_type(result_dict, v, v);
        }
    }
}

void walk(py::handle data, py::handle result_dict, py::handle log, std::vector<PyObject*>& open) {
    auto error = failure_of([&] {
        py::object d = deref(data);
        // A bound of our own keeps a hostile nesting from exhausting the C++
        // stack, well before the interpreter's limit, so that the failure
        // can still be logged; it fails this level like any error.
        if (open.size() >= kMaxDepth)
            raise(PyExc_RecursionError, "maximum nesting depth exceeded (" + std::to_string(kMaxDepth) + " levels)");
        open.push_back(d.ptr());
        struct Leave {
            std::vector<PyObject*>& open;
            ~Leave() { open.pop_back(); }
        } leave{open};
        walk_level(d, result_dict, log, open);
    });
    if (error) core::log_msg(log, "error", "openapi", core::fmt("An error occurred in oa_get_value_type: {}", {*error}));
}

}  // namespace

void oa_get_value_type(py::handle data, py::handle result_dict, py::handle log) {
    std::vector<PyObject*> open;
    walk(data, result_dict, log, open);
}

}  // namespace orv::openapi
