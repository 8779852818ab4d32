/*
 * Holds the object the core-module names are read from and a process-wide ending flag; logging and
 * restarts call through those names. end_process runs once, draining the log listener and ending
 * children before _exit, and the file helpers raise core::OsError on failure.
 */
#include "orv/runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

#include "orv/logging_setup.hpp"
#include "orv_core/core/files/files.hpp"
#include "orv_core/core/host/host_commands.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/processes/lifetime.hpp"
#include "orv_core/core/processes/unique_fd.hpp"

namespace orv::service {

namespace {

// A function-local static, so it is initialised on first use and shared by every thread.
std::atomic<bool>& ending_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

py::object& holder() {
    // It has no static destructor, so nothing releases a Python reference during process exit.
    static py::object* h = new py::object();  // never released: read until the process ends
    return *h;
}

}  // namespace

void set_bound_names(py::object h) { holder() = std::move(h); }

py::object bound(const char* name) { return holder().attr(name); }

void say(py::handle log, std::string_view level, std::string_view category, std::string_view text) {
    bound("log_processing")(log, core::pystr(level), core::pystr(category), core::pystr(text));
}

void self_restart(py::handle log, std::string_view level) {
    say(log, level, "os", "Quelvar AI ORV will be restarted");
    core::restart_service();
}

void end_process(py::handle listener, int status) {
    // exchange returns the old value, so only the first caller proceeds; later ones release the
    // GIL so the first can finish, and sleep until its _exit ends the process.
    if (ending_flag().exchange(true)) {
        py::gil_scoped_release nogil;
        for (;;) ::pause();
    }
    stop_listener(listener);  // writes what is queued, unless the file takes nothing
    {
        py::gil_scoped_release nogil;
        core::end_children(core::kServiceStopGrace);
    }
    // _exit skips the interpreter's shutdown, so buffered stderr output is flushed by hand first.
    if (PyObject* err = PySys_GetObject("stderr")) py::handle(err).attr("flush")();
    ::_exit(status);
}

bool ending() { return ending_flag().load() || core::children_ending(); }

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

py::str read_text(const std::string& path) {
    py::str text = py::bytes(core::read_file(path)).attr("decode")(core::interp::locale_getpreferredencoding(false));
    // Universal newlines, as a text-mode read gives them.
    return text.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
}

void write_file(const std::string& path, std::string_view data) {
    core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) throw core::OsError(errno, path);
    // When errno is 0 after a failed write, the error is reported as EIO.
    if (!core::write_all(fd.get(), data.data(), data.size())) throw core::OsError(errno ? errno : EIO, path);
    if (int err = fd.close()) throw core::OsError(err, path);
}

std::vector<std::string> read_lines(const std::string& path) {
    std::string text = core::utf8(read_text(path));
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // Each line keeps its "\n"; a last line without one is kept as is: "a\nb" gives "a\n" and
        // "b".
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

}  // namespace orv::service
