/*
 * Gives the analysis one call per neighbouring service. Two of them, the memory guard and the
 * host-name normalization, go straight to C++ functions. The rest call the orv_core module's
 * exported Python function of the same name. That function is looked up on its first call and then
 * kept in a function-local static, so the module must be importable when each is first used.
 */
#include "orv_core/analysis/services.hpp"

#include "orv_core/analysis/host_names.hpp"
#include "orv_core/core/memory.hpp"

namespace orv::analysis::services {

namespace {
// The module's own export, looked up once per process. Leaked on purpose:
// nothing interpreter-side is released after the interpreter has finished.
py::object& exported(const char* name) {
    return *new py::object(py::module_::import("orv_core").attr(name));
}
}  // namespace

py::object check_available_memory(py::handle min_mem_available, py::handle request_id,
                                  py::handle log) {
    // Not looked up through the module: the core C++ function is called directly with the same
    // three arguments.
    return core::check_available_memory(min_mem_available, request_id, log);
}

py::object is_boundary(py::handle headers, py::handle log) {
    // C++ initializes the static once. If the import or attribute lookup throws, the static stays
    // uninitialized and the next call tries again.
    static py::object& f = exported("is_boundary");
    return f(headers, log);
}

py::object req_data_normalization(py::handle z, py::handle data, py::handle boundary,
                                  py::handle log, py::handle debug) {
    static py::object& f = exported("req_data_normalization");
    // Arguments are passed on positionally, in the exported function's order, and its result is
    // returned unchanged.
    return f(z, data, boundary, log, debug);
}

py::object get_boundary_data(py::handle data, py::handle boundary) {
    static py::object& f = exported("get_boundary_data");
    return f(data, boundary);
}

py::object zone_b64decode_preprocessing(py::handle item, py::handle log) {
    static py::object& f = exported("zone_b64decode_preprocessing");
    return f(item, log);
}

py::object ai_data_normalization(py::handle data_list, py::handle z, py::handle log,
                                 py::handle debug) {
    static py::object& f = exported("ai_data_normalization");
    return f(data_list, z, log, debug);
}

py::object is_wl_zone(py::handle data, py::handle z) {
    static py::object& f = exported("is_wl_zone");
    return f(data, z);
}

py::object zone_replace(py::handle z) {
    static py::object& f = exported("zone_replace");
    return f(z);
}

py::object mz_origin_gen(py::handle data, py::handle znlst, py::handle request_id,
                         py::handle log) {
    static py::object& f = exported("mz_origin_gen");
    return f(data, znlst, request_id, log);
}

py::object idna_vhost_list_normalization(py::handle vhost, py::handle log) {
    // Like the memory guard, this goes to the C++ host-name code rather than through the module
    // export.
    return analysis::idna_vhost_list_normalization(vhost, log);
}

}  // namespace orv::analysis::services
