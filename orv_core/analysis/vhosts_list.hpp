#pragma once
// The list of ML virtual hosts: fetched from the firewall API (retrying
// every 5 s until it answers usefully), cleaned, IDNA-encoded and ordered
// exact names, ".x", "*.x", "*"; longer entries first within each group.
#include <pybind11/pybind11.h>

namespace orv::analysis {

namespace py = pybind11;

// As exported. Returns the ordered list, or the empty value the answer
// carried. Blocks until the firewall API gives a usable answer.
py::object get_vhosts_list(py::handle mlvh_list_prev, py::handle url, py::handle key,
                           py::handle api_proxy, py::handle headers, py::handle log,
                           py::handle debug);

// As exported: a new ordered list; on an error the list as far as it was
// processed.
py::list vhosts_list_processing(py::handle vhosts_list, py::handle log);

}  // namespace orv::analysis
