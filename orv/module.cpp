// Entry point of the main module: importing it imports the core module.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(orv, m) {
    m.doc() = "Quelvar AI ORV service main program.";
    py::module_::import("orv_core");
}
