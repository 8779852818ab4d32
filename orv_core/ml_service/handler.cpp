#include "orv_core/ml_service/handler.hpp"

namespace orv::ml_service {

void handle(py::object self) { (void)self; }

}  // namespace orv::ml_service
