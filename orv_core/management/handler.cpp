#include "orv_core/management/handler.hpp"

namespace orv::management {

void handle(py::object self) { (void)self; }

}  // namespace orv::management
