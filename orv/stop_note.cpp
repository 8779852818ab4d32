#include "orv/stop_note.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "orv/kt_backlog.hpp"
#include "orv_core/core/processes/lifetime.hpp"
#include "orv_core/core/state/record_tally.hpp"

namespace orv::service {

namespace {

// Everything the handler reads is set before the note is, and fixed size.
char g_log_file[4096];
std::atomic<long> g_utc_offset{0};  // seconds east of UTC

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

// Async-signal-safe: atomics, clock_gettime, open, write, close.
void write_note() {
    const size_t lost = kt_records_held() + core::records_waiting();
    if (lost == 0) return;
    Line line;
    local_date(line);
    line.text(" MAIN         WARNING  Quelvar AI ORV is stopping: the ");
    line.number(lost);
    line.text(" training records waiting for Quelvar WAF KT have been lost\n");
    const int fd = ::open(g_log_file, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace

void prepare_stop_note(const std::string& log_file) {
    if (log_file.size() >= sizeof g_log_file) return;  // no note rather than one in another file
    std::memcpy(g_log_file, log_file.c_str(), log_file.size() + 1);
    refresh_stop_note_clock();
    core::set_stop_note(&write_note);
}

void refresh_stop_note_clock() {
    const time_t now = ::time(nullptr);
    struct tm local {};
    if (::localtime_r(&now, &local)) g_utc_offset.store(local.tm_gmtoff);
}

}  // namespace orv::service
