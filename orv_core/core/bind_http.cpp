#include "orv_core/binders.hpp"

namespace orv {

void bind_http(py::module_& m) { (void)m; }

}  // namespace orv
