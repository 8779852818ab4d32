#pragma once
// What every step of the service's main program uses: the names bound from
// the core module, the logging call, the scaled pause, the self-restart and a
// few small path and text helpers.
//
// The main module links the plain helpers of the core's logic library (text,
// regular expressions, base64, processes); its own copies of whatever holds
// the service's state (the settings, the shared state, the logging routine)
// are not the core module's and are never used here. The service's state is
// reached only through the orv_core module: its bound names and its settings.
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

// orv_core.settings
py::object settings();

// log_processing(log, level, category, text)
void say(py::handle log, std::string_view level, std::string_view category, std::string_view text);

// Sleeps `seconds` × settings.wait_scale with the GIL released.
void pause(double seconds);

// The self-restart: the restart line at `level` (category "os"), a 5-s pause,
// then "service orv_main restart" (no shell, standard output discarded, its
// status ignored). A command that cannot be started throws.
void self_restart(py::handle log, std::string_view level);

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
