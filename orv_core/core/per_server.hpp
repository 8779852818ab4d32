#pragma once
// Objects that the C++ side keeps for a server object (its connection
// threads, its worker pool), found by the server's identity. Touched only with
// the GIL held; a registry is meant to live as long as the process.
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
