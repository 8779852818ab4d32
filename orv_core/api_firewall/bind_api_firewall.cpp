#include "orv_core/binders.hpp"

namespace orv {

void bind_api_firewall(py::module_& m) { (void)m; }

}  // namespace orv
