#include "orv_core/openapi/document.hpp"

#include <algorithm>

#include "orv_core/core/interp.hpp"

namespace orv::openapi {

namespace {

PyTypeObject* jsonref_type() {
    return reinterpret_cast<PyTypeObject*>(core::interp::jsonref_json_ref.get().ptr());
}

py::object checked(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

py::object deref(py::handle value) {
    py::object v = py::reinterpret_borrow<py::object>(value);
    // A proxy's subject is never itself a proxy; the bound only guards
    // against a library that one day changes that.
    for (int i = 0; i < 8 && PyObject_TypeCheck(v.ptr(), jsonref_type()); ++i) v = v.attr("__subject__");
    return v;
}

bool has_member(py::handle value, const char* name) {
    py::object container = deref(value);
    py::str key(name);
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object item(py::handle value, py::handle key) {
    py::object container = deref(value);
    return checked(PyObject_GetItem(container.ptr(), key.ptr()));
}

py::object item(py::handle value, const char* key) { return item(value, py::str(key)); }

bool truthy(py::handle value) {
    py::object v = deref(value);
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::list snapshot(py::handle value) {
    py::object v = deref(value);
    return py::reinterpret_steal<py::list>(checked(PySequence_List(v.ptr())).release());
}

py::object PlainCopier::copy(py::handle value) { return copy_at(value, 0); }

void PlainCopier::spend() {
    if (budget_ == 0)
        raise(PyExc_ValueError, "the references of the document expand to more than " +
                                    std::to_string(max_values_) + " values");
    --budget_;
}

py::object PlainCopier::resolve(py::handle value) {
    if (!PyObject_TypeCheck(value.ptr(), jsonref_type())) return py::reinterpret_borrow<py::object>(value);
    auto it = resolved_.find(value.ptr());
    if (it != resolved_.end()) return it->second.second;
    py::object subject = deref(value);
    resolved_.emplace(value.ptr(), std::make_pair(py::reinterpret_borrow<py::object>(value), subject));
    return subject;
}

py::object PlainCopier::copy_at(py::handle value, std::size_t depth) {
    py::object v = resolve(value);
    PyObject* o = v.ptr();
    const bool is_dict = PyDict_Check(o);
    const bool is_list = PyList_Check(o) || PyTuple_Check(o);
    spend();
    if (!is_dict && !is_list) return v;  // texts, numbers, true, false, null
    if (std::find(open_.begin(), open_.end(), o) != open_.end()) {
        return is_dict ? py::object(py::dict()) : py::object(py::list());
    }
    if (depth >= max_depth_)
        raise(PyExc_ValueError, "the document nests deeper than " + std::to_string(max_depth_) + " levels");
    open_.push_back(o);
    struct Close {
        std::vector<PyObject*>& open;
        ~Close() { open.pop_back(); }
    } close{open_};
    if (is_dict) {
        py::dict out;
        // Items are taken first: resolving a reference runs interpreter code.
        py::list items = py::reinterpret_steal<py::list>(checked(PyDict_Items(o)).release());
        for (py::handle pair : items) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
            py::object copied = copy_at(kv[1], depth + 1);
            if (PyDict_SetItem(out.ptr(), kv[0].ptr(), copied.ptr()) < 0) throw py::error_already_set();
        }
        return std::move(out);
    }
    py::list out;
    py::list items = snapshot(v);
    for (py::handle element : items) out.append(copy_at(element, depth + 1));
    return std::move(out);
}

}  // namespace orv::openapi
