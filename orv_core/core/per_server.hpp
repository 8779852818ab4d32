#pragma once
// Objects that the C++ side keeps for a server object (its connection
// threads, its worker pool), found by the server's identity. Touched only with
// the GIL held; a registry is meant to live as long as the process.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace orv::core {

template <class T>
class PerServer {
public:
    // The object kept for `server`, or null.
    std::shared_ptr<T> find(pybind11::handle server) const {
        auto it = position(server);
        return it == items_.end() ? nullptr : it->second;
    }
    // Keeps `object` for `server`, in place of any earlier one.
    void put(pybind11::handle server, std::shared_ptr<T> object) {
        take(server);
        items_.emplace_back(server.ptr(), std::move(object));
    }
    // The object kept for `server`, no longer kept; null when there was none.
    std::shared_ptr<T> take(pybind11::handle server) {
        auto it = position(server);
        if (it == items_.end()) return nullptr;
        std::shared_ptr<T> object = std::move(it->second);
        items_.erase(it);
        return object;
    }

private:
    using Items = std::vector<std::pair<PyObject*, std::shared_ptr<T>>>;
    Items items_;

    typename Items::const_iterator position(pybind11::handle server) const {
        return std::find_if(items_.begin(), items_.end(), [&](const auto& p) { return p.first == server.ptr(); });
    }
    typename Items::iterator position(pybind11::handle server) {
        return std::find_if(items_.begin(), items_.end(), [&](const auto& p) { return p.first == server.ptr(); });
    }
};

}  // namespace orv::core
