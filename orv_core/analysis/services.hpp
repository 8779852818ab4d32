#pragma once
// What the analysis uses of its neighbours (the memory guard, the request
// normalization and the host-name forms), called with the interpreter values
// the analysis holds and answering as the module's exported functions do.
#include <pybind11/pybind11.h>

namespace orv::analysis::services {

namespace py = pybind11;

py::object check_available_memory(py::handle min_mem_available, py::handle request_id,
                                  py::handle log);

py::object is_boundary(py::handle headers, py::handle log);
py::object req_data_normalization(py::handle z, py::handle data, py::handle boundary,
                                  py::handle log, py::handle debug);
py::object get_boundary_data(py::handle data, py::handle boundary);
py::object zone_b64decode_preprocessing(py::handle item, py::handle log);
py::object ai_data_normalization(py::handle data_list, py::handle z, py::handle log,
                                 py::handle debug);
py::object is_wl_zone(py::handle data, py::handle z);
py::object zone_replace(py::handle z);
py::object mz_origin_gen(py::handle data, py::handle znlst, py::handle request_id,
                         py::handle log);

py::object idna_vhost_list_normalization(py::handle vhost, py::handle log);

}  // namespace orv::analysis::services
