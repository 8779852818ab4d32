/*
 * Gives a process the multiprocessing connection that the q_ec proxy keeps in `_tls.connection`.
 * open_manager_connection opens it through the proxy, keeps a duplicate descriptor and removes it
 * from the proxy. adopt_manager_connection installs a descriptor there. connection_at_rest checks
 * a descriptor without blocking.
 */
#include "orv_core/ml_service/manager_connection.hpp"

#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <poll.h>

#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/state/shared_calls.hpp"
#include "orv_core/core/state/state.hpp"

namespace orv::ml_service {

namespace py = pybind11;

bool connect_to_manager() {
    try {
        core::shared_connect(core::shared().q_ec);
        return true;
    } catch (py::error_already_set& e) {
        // Ordinary Python errors and SharedStateError give false; any other exception propagates.
        if (!core::is_ordinary(e)) throw;
        return false;
    } catch (const core::SharedStateError&) {
        return false;
    }
}

core::UniqueFd open_manager_connection() {
    if (!connect_to_manager()) return {};
    py::object tls = core::shared().q_ec.attr("_tls");
    py::object connection = tls.attr("connection");
    // The descriptor is duplicated with close-on-exec before the Python connection is closed, so
    // the copy outlives that close.
    core::UniqueFd fd(::fcntl(connection.attr("fileno")().cast<int>(), F_DUPFD_CLOEXEC, 0));
    connection.attr("close")();
    // With the attribute gone, this process's proxy opens a new connection at its next call.
    py::delattr(tls, "connection");
    return fd;
}

void adopt_manager_connection(int fd) {
    core::shared().q_ec.attr("_tls").attr("connection") = core::interp::multiprocessing_connection(fd);
}

bool connection_at_rest(int fd) {
    pollfd p{fd, POLLIN, 0};
    // A timeout of 0 returns at once. The result is 0 only when nothing is readable and no hangup
    // or error is reported; a failed poll gives false.
    return ::poll(&p, 1, 0) == 0;
}

}  // namespace orv::ml_service
