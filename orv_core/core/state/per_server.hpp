#pragma once
// Objects that the C++ side keeps for a server object (its connection
// threads, its worker pool, the analysis server's settings), found by the
// server's identity. Touched only with the GIL held; a registry is meant to
// live as long as the process.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace orv::core {

template <class T>
class PerServer {
public:
    // The object kept for `server`, or null.
    std::shared_ptr<T> find(pybind11::handle server) const {
        size_t i = position(server);
        return i == items_.size() ? nullptr : items_[i].second;
    }
    // Keeps `object` for `server`, in place of any earlier one.
    void put(pybind11::handle server, std::shared_ptr<T> object) {
        take(server);
        items_.emplace_back(server.ptr(), std::move(object));
    }
    // Keeps `object` for `server` as put() does, until the server object is
    // gone. False, and nothing kept, when `server` cannot be watched (its type
    // takes no weak references).
    bool put_while_alive(pybind11::handle server, std::shared_ptr<T> object) {
        if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(server.ptr()))) return false;
        // The weak reference and its callback hold each other until the
        // server goes: the interpreter then calls the callback and drops it,
        // and both go.
        auto watch = std::make_shared<pybind11::object>();
        PyObject* key = server.ptr();
        pybind11::cpp_function gone([this, key, watch](pybind11::handle) { take(pybind11::handle(key)); });
        *watch = pybind11::weakref(server, gone);
        put(server, std::move(object));
        return true;
    }
    // The object kept for `server`, no longer kept; null when there was none.
    std::shared_ptr<T> take(pybind11::handle server) {
        size_t i = position(server);
        if (i == items_.size()) return nullptr;
        std::shared_ptr<T> object = std::move(items_[i].second);
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
        return object;
    }

private:
    std::vector<std::pair<PyObject*, std::shared_ptr<T>>> items_;

    // The index of `server`'s item; the count of items when there is none.
    size_t position(pybind11::handle server) const {
        size_t i = 0;
        while (i < items_.size() && items_[i].first != server.ptr()) ++i;
        return i;
    }
};

}  // namespace orv::core
