#include "orv_core/binders.hpp"

namespace orv {

void bind_host_names(py::module_& m) { (void)m; }

}  // namespace orv
