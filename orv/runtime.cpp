#include "orv/runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "orv_core/core/files.hpp"
#include "orv_core/core/interp.hpp"
#include "orv_core/core/process.hpp"
#include "orv_core/core/pystr.hpp"

namespace orv::service {

namespace {

py::object& holder() {
    static py::object* h = new py::object();  // never released: read until the process ends
    return *h;
}

}  // namespace

void set_bound_names(py::object h) { holder() = std::move(h); }

py::object bound(const char* name) { return holder().attr(name); }

py::object settings() { return py::module_::import("orv_core").attr("settings"); }

void say(py::handle log, std::string_view level, std::string_view category, std::string_view text) {
    bound("log_processing")(log, core::pystr(level), core::pystr(category), core::pystr(text));
}

void pause(double seconds) {
    double scaled = seconds * settings().attr("wait_scale").cast<double>();
    py::gil_scoped_release nogil;
    std::this_thread::sleep_for(std::chrono::duration<double>(scaled));
}

void self_restart(py::handle log, std::string_view level) {
    say(log, level, "os", "Quelvar AI ORV will be restarted");
    pause(5);
    core::command_runner()({"service", "orv_main", "restart"}, core::Discard::Stdout);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

py::str read_text(const std::string& path) {
    std::optional<std::string> data = core::read_file_if_exists(path);
    if (!data) throw core::OsError(ENOENT, path);
    py::str text = py::bytes(*data).attr("decode")(core::interp::locale_getpreferredencoding(false));
    // Universal newlines, as a text-mode read gives them.
    return text.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
}

void write_file(const std::string& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw core::OsError(errno, path);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            throw core::OsError(err, path);
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) throw core::OsError(errno, path);
}

std::vector<std::string> read_lines(const std::string& path) {
    std::string text = core::utf8(read_text(path));
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

}  // namespace orv::service
