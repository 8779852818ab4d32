#include "orv/logging_setup.hpp"

#include "orv/runtime.hpp"
#include "orv_core/core/files/files.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/processes/child_descriptors.hpp"
#include "orv_core/core/settings/settings.hpp"

namespace orv::service {

namespace {
constexpr long kMaxBytes = 52428800;  // 50 MiB before the file is rotated
constexpr int kBackups = 5;
constexpr const char* kLineFormat = "%(asctime)s %(name)-12s %(levelname)-8s %(message)s";
}  // namespace

LogSetup set_up_logging() {
    LogSetup out;
    using namespace core::interp;
    out.q_log = multiprocessing_get_context("fork").attr("Queue")();
    // Every child logs through it; its reading end too stays open in a child,
    // where the queue's own feeder closes it at the child's end.
    for (const char* end : {"_reader", "_writer"})
        core::keep_in_children(out.q_log.attr(end).attr("fileno")().cast<int>());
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
