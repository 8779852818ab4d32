#pragma once
// What every step of the service's main program uses: the names bound from
// the core module, the logging call, the self-restart and a few small path
// and text helpers. The core's settings, waits and processes are used
// directly (core/settings/settings.hpp, core/settings/clock.hpp, core/host/host_commands.hpp): the core's
// library is shared with the orv_core module.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::service {

namespace py = pybind11;

// The object whose attributes are the names bound from orv_core: the orv
// module itself (so a launcher may replace one), or a namespace of a test's.
void set_bound_names(py::object holder);
py::object bound(const char* name);

// log_processing(log, level, category, text)
void say(py::handle log, std::string_view level, std::string_view category, std::string_view text);

// The self-restart: the restart line at `level` (category "os"), a 5-s pause,
// then "service orv_main restart" (no shell, standard output discarded, its
// status ignored). A command that cannot be started throws.
void self_restart(py::handle log, std::string_view level);

// Ends the service's process with `status`, once: the log lines still
// queued are written (`listener` is the log listener; within
// kServiceStopGrace), the child processes are ended and waited for
// (core/processes/lifetime.hpp), and the process exits without the
// interpreter's shutdown.
// A second caller, in another thread, waits for the first one's exit.
[[noreturn]] void end_process(py::handle listener, int status);
// True once end_process or a stop (core/processes/lifetime.hpp) has begun: the
// children they end, end on purpose.
bool ending();

// os.path.exists: the path names something (symbolic links followed).
bool exists(const std::string& path);

// The whole text of a file as the interpreter's open() reads it: the
// locale's encoding, line ends translated to "\n". Throws core::OsError or
// the interpreter's decoding error.
py::str read_text(const std::string& path);
// The same text as UTF-8 lines, each with its "\n" (readlines()).
std::vector<std::string> read_lines(const std::string& path);

// Writes `data` over the whole content of `path` (created when missing).
// Throws core::OsError.
void write_file(const std::string& path, std::string_view data);

}  // namespace orv::service
