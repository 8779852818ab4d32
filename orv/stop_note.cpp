#include "orv/stop_note.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <pybind11/pybind11.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "orv/kt_backlog.hpp"
#include "orv_core/core/files/files.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/processes/lifetime.hpp"
#include "orv_core/core/processes/unique_fd.hpp"
#include "orv_core/core/state/log_queue.hpp"
#include "orv_core/core/state/record_tally.hpp"
#include "orv_core/core/state/shared_calls.hpp"

namespace orv::service {

namespace py = pybind11;

namespace {

// Everything the handler reads is set before the note is, and fixed size.
char g_log_file[4096];
std::atomic<long> g_utc_offset{0};  // seconds east of UTC
std::atomic<int> g_writer{-1};      // the handler's end of the writer's socket pair

// How long the stop waits for the writer at least, when its graces have
// passed: a file that takes writes has the line in a moment.
constexpr long kWriterMomentMs = 100;

// A line built without allocating, as the handler must.
class Line {
public:
    void text(const char* s) {
        while (*s && size_ < sizeof buf_ - 1) buf_[size_++] = *s++;
    }
    // `value` in decimal, with at least `width` digits.
    void number(unsigned long long value, int width = 1) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0 && n < static_cast<int>(sizeof digits));
        while (n < width && n < static_cast<int>(sizeof digits)) digits[n++] = '0';
        while (n > 0 && size_ < sizeof buf_ - 1) buf_[size_++] = digits[--n];
    }
    const char* data() const { return buf_; }
    size_t size() const { return size_; }

private:
    char buf_[512];
    size_t size_ = 0;
};

// The date of `days` since 1970-01-01 in the proleptic Gregorian calendar
// (H. Hinnant's civil_from_days).
void civil_from_days(long long days, long long& y, unsigned& m, unsigned& d) {
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<long long>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

// "2026-12-16 13:24:06,123", as the log's formatter dates its lines.
void local_date(Line& line) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long local = static_cast<long long>(now.tv_sec) + g_utc_offset.load();
    long long days = local / 86400, second = local % 86400;
    if (second < 0) {
        second += 86400;
        --days;
    }
    long long year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    line.number(static_cast<unsigned long long>(year), 4);
    line.text("-");
    line.number(month, 2);
    line.text("-");
    line.number(day, 2);
    line.text(" ");
    line.number(static_cast<unsigned long long>(second / 3600), 2);
    line.text(":");
    line.number(static_cast<unsigned long long>(second / 60 % 60), 2);
    line.text(":");
    line.number(static_cast<unsigned long long>(second % 60), 2);
    line.text(",");
    line.number(static_cast<unsigned long long>(now.tv_nsec / 1000000), 3);
}

long monotonic_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Appends `size` bytes to the log file: true when all were written.
bool append_to_log(const char* p, size_t size) {
    const core::UniqueFd fd(::open(g_log_file, O_WRONLY | O_APPEND | O_CLOEXEC));
    return fd && core::write_all(fd.get(), p, size);
}

// The writer thread: appends each line the stop hands it over `fd`, then
// answers 1 (written) or 0 (the file could not be written). The stop signals
// are held back in it, so that the stop never runs in the thread it waits
// for.
void write_lines(int fd) {
    char line[512];
    for (;;) {
        const ssize_t n = ::recv(fd, line, sizeof line, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        const char written = append_to_log(line, static_cast<size_t>(n)) ? 1 : 0;
        ::send(fd, &written, 1, MSG_NOSIGNAL);
    }
}

// Hands `line` to the writer and waits for its answer until `deadline_ms`:
// true once the line is in the log file.
bool written_by_writer(const Line& line, long deadline_ms) {
    const int fd = g_writer.load();
    if (fd < 0) return false;
    if (::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        return false;
    pollfd answer{fd, POLLIN, 0};
    for (;;) {
        const long left = deadline_ms - monotonic_ms();
        if (left <= 0) return false;
        const int ready = ::poll(&answer, 1, static_cast<int>(left));
        if (ready > 0) break;
        if (ready == 0 || errno != EINTR) return false;
    }
    char written = 0;
    return ::recv(fd, &written, 1, MSG_DONTWAIT) == 1 && written == 1;
}

// Standard output (the service manager's journal) when it takes the line at
// once; nothing is waited for there either.
void say_on_standard_output(const Line& line) {
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    if (::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT)) {
        [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    }
}

// The log records the stop leaves unwritten (the log file took none, or not
// within the stop's graces), said on standard output.
void say_unwritten_log_records(long ms_left) {
    const uint64_t unwritten = core::unwritten_log_records(ms_left);
    if (unwritten == 0) return;
    Line line;
    line.text("Quelvar AI ORV is stopping: the ");
    line.number(unwritten);
    line.text(" log records not yet written to ");
    line.text(g_log_file);
    line.text(" have been lost\n");
    say_on_standard_output(line);
}

// The stop's note. Async-signal-safe: atomics, clock_gettime, send, recv,
// poll, write, nanosleep.
void write_note(long ms_left) {
    const long graces_end = monotonic_ms() + ms_left;
    say_unwritten_log_records(ms_left);
    // Once the shared state has been lost, the records that waited in its
    // queue have been said lost with it.
    const size_t on_q_kt = core::shared_state_lost() ? 0 : core::records_waiting();
    const size_t lost = kt_records_held() + on_q_kt;
    // The records the senders gave up while the service ran (each said
    // then), so that the stop's line sums up what KT did not get.
    const size_t given_up = kt_records_given_up();
    if (lost == 0 && given_up == 0) return;
    Line line;
    local_date(line);
    if (lost > 0) {
        line.text(" MAIN         WARNING  Quelvar AI ORV is stopping: the ");
        line.number(lost);
        line.text(" training records waiting for Quelvar WAF KT have been lost");
    } else {
        line.text(" MAIN         WARNING  Quelvar AI ORV is stopping: no training records waiting for Quelvar WAF KT "
                  "have been lost");
    }
    if (given_up > 0) {
        line.text(" (");
        line.number(given_up);
        line.text(lost > 0 ? " others were given up while it ran)" : " were given up while it ran)");
    }
    line.text("\n");
    const long left = graces_end - monotonic_ms();
    const long deadline_ms = monotonic_ms() + (left > kWriterMomentMs ? left : kWriterMomentMs);
    if (!written_by_writer(line, deadline_ms)) say_on_standard_output(line);
}

// Starts the writer thread once per process.
void start_writer() {
    if (g_writer.load() >= 0) return;
    std::array<core::UniqueFd, 2> pair = core::make_socket_pair(SOCK_SEQPACKET | SOCK_CLOEXEC);
    if (!pair[0]) return;
    const int theirs = pair[1].get();
    py::object body = py::cpp_function([theirs] {
        py::gil_scoped_release nogil;
        write_lines(theirs);
    });
    core::StopSignalsHeld held;  // the new thread starts with them held back
    core::interp::threading_thread(py::arg("target") = body, py::arg("name") = "stop_note",
                                   py::arg("daemon") = true)
        .attr("start")();
    pair[1].release();  // the writer's for the life of the process
    g_writer.store(pair[0].release());
}

}  // namespace

void prepare_stop_note(const std::string& log_file) {
    if (log_file.size() >= sizeof g_log_file) return;  // no note rather than one in another file
    std::memcpy(g_log_file, log_file.c_str(), log_file.size() + 1);
    refresh_stop_note_clock();
    start_writer();
    core::set_stop_note(&write_note);
}

void refresh_stop_note_clock() {
    const time_t now = ::time(nullptr);
    struct tm local {};
    if (::localtime_r(&now, &local)) g_utc_offset.store(local.tm_gmtoff);
}

}  // namespace orv::service
