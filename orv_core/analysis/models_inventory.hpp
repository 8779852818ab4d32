#pragma once
// The model inventory: the model names that have a classifier file in the
// models directory, and for each name one MD5 over every ".ml" file whose
// name begins with it, in sorted path order.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace orv::analysis {

namespace py = pybind11;

struct ModelsInventory {
    std::vector<std::string> models_list;                           // names, file-system bytes
    std::vector<std::pair<std::string, std::string>> models_dict;  // name -> lower-case hex MD5
};

// Builds the inventory of `models_dir` (file-system bytes). Logs each digest
// and the closing line; on an error logs it and returns what was built so far.
ModelsInventory build_models_inventory(const std::string& models_dir, py::handle log);

// As exported: (models_list, models_dict). Never raises an ordinary error.
py::tuple get_models_dict(py::handle models_dir, py::handle log);

}  // namespace orv::analysis
