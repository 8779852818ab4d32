#include "orv_core/api_firewall/installation.hpp"

#include "orv_core/core/files/files.hpp"
#include "orv_core/core/host/host_commands.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/state/log.hpp"

namespace orv::api_firewall {

void install_generated_file(py::handle target, std::string_view text, py::handle log) {
    std::string path = core::fs_path(target);
    bool changed = false;
    {
        py::gil_scoped_release nogil;
        core::StagedFile staged(path, text);
        changed = staged.staged_md5() != staged.target_md5();
        // Renamed rather than copied: the service may start at any moment and
        // must read the old file or the new one, never a part.
        if (changed) staged.commit();
    }
    if (changed) {
        core::log_msg(log, "info", "os", core::fmt("File {} has been updated", {core::str_of(target)}));
        core::log_msg(log, "info", "openapi", "Quelvar API Firewall: service restarting");
        if (auto error = core::failure_of(core::restart_api_firewall))
            core::log_msg(log, "error", "openapi",
                          core::fmt("An error occurred while Quelvar API Firewall restarting: {}", {*error}));
    }
}

}  // namespace orv::api_firewall
