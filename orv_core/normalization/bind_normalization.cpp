#include "orv_core/binders.hpp"

namespace orv {

void bind_normalization(py::module_& m) { (void)m; }

}  // namespace orv
