#include "orv/logging_setup.hpp"

#include "orv/runtime.hpp"
#include "orv_core/core/files/files.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/state/log_queue.hpp"

namespace orv::service {

namespace {
constexpr long kMaxBytes = 52428800;  // 50 MiB before the file is rotated
constexpr int kBackups = 5;
constexpr const char* kLineFormat = "%(asctime)s %(name)-12s %(levelname)-8s %(message)s";
}  // namespace

LogSetup set_up_logging() {
    LogSetup out;
    using namespace core::interp;
    // Every child logs through it (and keeps its sending end).
    out.q_log = py::cast(std::make_shared<core::LogQueue>());
    out.file = core::path_join(core::settings().log_dir, "orv.log");
    py::object log_fh = logging_rotating_file_handler(out.file, py::arg("maxBytes") = kMaxBytes,
                                                      py::arg("backupCount") = kBackups);
    log_fh.attr("setFormatter")(logging_formatter(kLineFormat));
    out.listener = logutils_queue_listener(out.q_log, log_fh);
    out.listener.attr("start")();
    out.log = logging_get_logger("MAIN");
    out.log.attr("setLevel")(logging_info.get());
    out.log.attr("addHandler")(logutils_queue_handler(out.q_log));
    return out;
}

}  // namespace orv::service
