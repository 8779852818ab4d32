#include "orv/logging_setup.hpp"

#include "orv/runtime.hpp"
#include "orv_core/core/files.hpp"
#include "orv_core/core/pystr.hpp"

namespace orv::service {

namespace {
constexpr long kMaxBytes = 52428800;  // 50 MiB before the file is rotated
constexpr int kBackups = 5;
constexpr const char* kLineFormat = "%(asctime)s %(name)-12s %(levelname)-8s %(message)s";
}  // namespace

LogSetup set_up_logging() {
    LogSetup out;
    out.q_log = py::module_::import("multiprocessing").attr("get_context")("fork").attr("Queue")();
    std::string log_file = core::path_join(core::utf8(settings().attr("log_dir")), "orv.log");
    py::object handlers = py::module_::import("logging.handlers");
    py::object log_fh = handlers.attr("RotatingFileHandler")(log_file, py::arg("maxBytes") = kMaxBytes,
                                                             py::arg("backupCount") = kBackups);
    py::object logging = py::module_::import("logging");
    log_fh.attr("setFormatter")(logging.attr("Formatter")(kLineFormat));
    py::object logutils = py::module_::import("logutils.queue");
    out.listener = logutils.attr("QueueListener")(out.q_log, log_fh);
    out.listener.attr("start")();
    out.log = logging.attr("getLogger")("MAIN");
    out.log.attr("setLevel")(logging.attr("INFO"));
    out.log.attr("addHandler")(logutils.attr("QueueHandler")(out.q_log));
    return out;
}

}  // namespace orv::service
