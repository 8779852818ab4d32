#pragma once
// Blocking work that both the interpreter's threads and the service's own C++
// threads call: the GIL is let go for its length when the caller holds it.
#include <pybind11/pybind11.h>

namespace orv::core {

template <class Body>
auto without_gil(Body&& body) -> decltype(body()) {
    if (Py_IsInitialized() && PyGILState_Check()) {
        pybind11::gil_scoped_release nogil;
        return body();
    }
    return body();
}

}  // namespace orv::core
