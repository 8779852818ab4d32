#include "orv_core/api_firewall/installation.hpp"

#include "orv_core/api_firewall/service.hpp"
#include "orv_core/core/digest.hpp"
#include "orv_core/core/files.hpp"
#include "orv_core/core/guard.hpp"
#include "orv_core/core/log.hpp"

namespace orv::api_firewall {

void install_generated_file(const std::string& target, std::string_view text, py::handle log) {
    std::string tmp = target + ".tmp";
    bool changed = false;
    {
        py::gil_scoped_release nogil;
        core::write_file(tmp, text);
        // The digest of the bytes on disk, not of the text in memory.
        std::string installed = core::path_exists(target) ? core::read_file(target) : std::string();
        changed = core::md5_hex(core::read_file(tmp)) != core::md5_hex(installed);
        // Renamed rather than copied: the service may start at any moment and
        // must read the old file or the new one, never a part.
        if (changed) core::rename_file(tmp, target);
    }
    if (changed) {
        core::log_msg(log, "info", "os", core::fmt("File {} has been updated", {target}));
        core::log_msg(log, "info", "openapi", "Quelvar API Firewall: service restarting");
        if (auto error = core::failure_of(restart_api_firewall))
            core::log_msg(log, "error", "openapi",
                          core::fmt("An error occurred while Quelvar API Firewall restarting: {}", {*error}));
    }
    py::gil_scoped_release nogil;
    core::remove_file_if_exists(tmp);
}

}  // namespace orv::api_firewall
