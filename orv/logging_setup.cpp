#include "orv/logging_setup.hpp"

#include <unistd.h>

#include <cmath>
#include <memory>
#include <string>
#include <string_view>

#include "orv/runtime.hpp"
#include "orv_core/core/files/files.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/processes/lifetime.hpp"
#include "orv_core/core/settings/clock.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/state/log_queue.hpp"

namespace orv::service {

namespace {
constexpr long kMaxBytes = 52428800;  // 50 MiB before the file is rotated
constexpr int kBackups = 5;
constexpr const char* kLineFormat = "%(asctime)s %(name)-12s %(levelname)-8s %(message)s";

void write_standard_output(std::string_view line) { core::write_all(STDOUT_FILENO, line.data(), line.size()); }

// The log file's failures to take a record (a full disk, a file system gone
// read-only or away), as the listener's thread meets them: said on standard
// output at most once a second with the count of records lost since the
// last line, and once more when a record is written again (then in the log
// too), instead of the interpreter's traceback for every record. A record
// whose text the file's buffer took, and only the flush after it failed, is
// not lost: the buffer writes it once the file takes writes again.
//
// The file's failures are the system's errors; any other is the record's
// own (its line could not be made: the file takes characters it cannot
// encode escaped, so no text of a record is refused). Those say nothing of
// the file: they are counted apart and said as such at most once a second,
// on standard output and in the log, which takes the other records.
struct WriteFailures {
    std::string file;
    bool failing = false;
    bool in_flush = false;  // the failure came from the flush
    bool failed_now = false;  // in the record being written
    uint64_t lost = 0;    // since writing last worked
    uint64_t unsaid = 0;  // lost since the last line
    double last_line = -INFINITY;
    // Records whose own failure lost them.
    bool record_failed_now = false;
    uint64_t records_unsaid = 0;
    std::string record_error;
    double last_record_line = -INFINITY;

    void failed() {
        std::string error = "unknown error";
        bool the_files = true;
        if (PyObject* handled = PyErr_GetHandledException()) {
            error = core::utf8(py::str(handled));
            the_files = PyErr_GivenExceptionMatches(handled, PyExc_OSError);
            Py_DECREF(handled);
        }
        if (!the_files) {
            record_failed_now = true;
            ++records_unsaid;
            record_error = std::move(error);
            return;
        }
        failed_now = failing = true;
        if (!in_flush) {
            ++lost;
            ++unsaid;
        }
        in_flush = false;
        const double now = core::system_monotonic_time();
        if (now - last_line < 1) return;
        last_line = now;
        write_standard_output("An error occurred while writing log records to " + file + ": " + error + " (" +
                               std::to_string(unsaid) + " records lost since the last line)\n");
        unsaid = 0;
    }

    // After a record's write: the records lost by their own failures since
    // the last such line, when there are and that line is a second old,
    // said on standard output; gives the text to write in the log as well,
    // else nothing.
    std::string records_said() {
        if (records_unsaid == 0) return {};
        const double now = core::system_monotonic_time();
        if (now - last_record_line < 1) return {};
        last_record_line = now;
        const std::string text = "An error occurred while formatting log records for " + file + ": " + record_error +
                                 " (" + std::to_string(records_unsaid) + " records lost since the last line)";
        write_standard_output(text + "\n");
        records_unsaid = 0;
        return text;
    }

    // After a record's write: when it worked after failures, says so, and
    // gives the text to write in the log as well; else nothing. A record
    // lost by its own failure says nothing of the file.
    std::string written() {
        const bool worked = !failed_now && !record_failed_now;
        failed_now = record_failed_now = false;
        if (!worked || !failing) return {};
        const std::string text = "Log records are written to " + file + " again: " + std::to_string(lost) +
                                 " records were lost while it took none";
        write_standard_output(text + "\n");
        failing = false;
        lost = unsaid = 0;
        last_line = -INFINITY;
        return text;
    }
};

// `handler` with its failures handled as WriteFailures says.
void count_write_failures(py::object handler, const std::string& file) {
    auto failures = std::make_shared<WriteFailures>();
    failures->file = file;
    py::object emit = handler.attr("emit"), flush = handler.attr("flush");  // the handler's own, bound
    handler.attr("handleError") = py::cpp_function([failures](py::handle) { failures->failed(); });
    handler.attr("flush") = py::cpp_function([failures, flush] {
        failures->in_flush = true;
        flush();
        failures->in_flush = false;
    });
    const auto say = [emit](const std::string& text, int level, const char* level_name) {
        py::dict fields;
        fields["name"] = "MAIN";
        fields["levelno"] = level;
        fields["levelname"] = level_name;
        fields["msg"] = core::pystr(text);
        emit(core::interp::logging_make_log_record(fields));
    };
    handler.attr("emit") = py::cpp_function([failures, emit, say](py::handle record) {
        failures->in_flush = false;
        emit(record);
        if (const std::string text = failures->written(); !text.empty()) say(text, 30, "WARNING");
        if (const std::string text = failures->records_said(); !text.empty()) say(text, 40, "ERROR");
    });
}

}  // namespace

LogSetup set_up_logging() {
    LogSetup out;
    using namespace core::interp;
    // Every child logs through it (and keeps its sending end).
    out.q_log = py::cast(std::make_shared<core::LogQueue>());
    out.file = core::path_join(core::settings().log_dir, "orv.log");
    // A character the file's encoding cannot take (a lone surrogate, as a
    // peer's "\udce9" makes) is written as its escape: no record's text is
    // refused.
    py::object log_fh = logging_rotating_file_handler(out.file, py::arg("maxBytes") = kMaxBytes,
                                                      py::arg("backupCount") = kBackups,
                                                      py::arg("errors") = "backslashreplace");
    log_fh.attr("setFormatter")(logging_formatter(kLineFormat));
    count_write_failures(log_fh, out.file);
    out.listener = logutils_queue_listener(out.q_log, log_fh);
    out.listener.attr("start")();
    out.log = logging_get_logger("MAIN");
    out.log.attr("setLevel")(logging_info.get());
    out.log.attr("addHandler")(logutils_queue_handler(out.q_log));
    return out;
}

void stop_listener(py::handle listener) {
    listener.attr("enqueue_sentinel")();
    py::object thread = listener.attr("_thread");
    if (thread.is_none()) return;
    thread.attr("join")(core::kServiceStopGrace);
    if (!thread.attr("is_alive")().cast<bool>()) return;
    // The sentinel waits among them, and is no record.
    const uint64_t unwritten = core::unwritten_log_records(0);
    write_standard_output("Log records that waited were not written: the log file took none within " +
                          std::to_string(static_cast<int>(core::kServiceStopGrace)) + " s (" +
                          std::to_string(unwritten > 0 ? unwritten - 1 : 0) + " records)\n");
}

}  // namespace orv::service
