#include "orv_core/core/bounds/json_keys.hpp"

namespace orv::core {

namespace {

// The items of `list` by position, each held while it is used. Python code
// run from inside the walk (a key's comparison, an append to a list that is
// also being walked) may change the list: no pointer into it is kept, and
// the walk stops at the length the list had when it began or where the list
// now ends, whichever comes first.
template <class Visit>
void for_each_item(py::handle list, Visit&& visit) {
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(list.ptr()); ++i)
        visit(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i)));
}

}  // namespace

void get_keys_values(py::handle value, py::list keys_list, py::list values_list) {
    if (Py_EnterRecursiveCall(" while flattening a JSON value")) throw py::error_already_set();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    if (PyDict_Check(value.ptr())) {
        py::list names = py::reinterpret_steal<py::list>(PySequence_List(value.ptr()));
        if (!names || PyList_Sort(names.ptr()) != 0) throw py::error_already_set();
        for (py::handle k : names) {  // our own list: nothing else holds it
            PyObject* found = PyDict_GetItemWithError(value.ptr(), k.ptr());
            if (!found) {
                if (PyErr_Occurred()) throw py::error_already_set();
                PyErr_SetObject(PyExc_KeyError, k.ptr());  // removed by a comparison run meanwhile
                throw py::error_already_set();
            }
            py::object v = py::reinterpret_borrow<py::object>(found);
            bool is_list = PyList_Check(v.ptr()), is_dict = PyDict_Check(v.ptr());
            if (is_list || is_dict) get_keys_values(v, keys_list, values_list);
            keys_list.append(k);
            if (is_dict) continue;
            if (is_list) {
                for_each_item(v, [&](const py::object& item) {
                    if (!PyDict_Check(item.ptr())) return values_list.append(item);
                    py::object member_values = py::reinterpret_steal<py::object>(PyDict_Values(item.ptr()));
                    if (!member_values) throw py::error_already_set();
                    for_each_item(member_values, [&](const py::object& mv) { values_list.append(mv); });
                });
            } else {
                values_list.append(v);
            }
        }
    } else if (PyList_Check(value.ptr())) {
        for_each_item(value, [&](const py::object& item) {
            if (PyList_Check(item.ptr()) || PyDict_Check(item.ptr())) get_keys_values(item, keys_list, values_list);
        });
    }
}

}  // namespace orv::core
