#include "orv_core/core/state/log_queue.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/processes/child_descriptors.hpp"
#include "orv_core/core/processes/fd_passing.hpp"
#include "orv_core/core/processes/poll.hpp"
#include "orv_core/core/settings/clock.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/state/fork_shared.hpp"
#include "orv_core/core/state/log_backlog.hpp"

namespace orv::core {

namespace {

// A message is its kind, then the record: for kInline, pickled; for
// kCompact, a log record as the fields the log's lines show, pickled as a
// tuple (a third of the whole record's size). A message of kInFile carries
// the anonymous file that holds what the message would have held.
constexpr char kInline = 'p', kCompact = 'c', kInFile = 'f';
// The reader's backlog holds records as the messages that held them, and
// notes of records lost before the next one (kLost, then the note's text).
constexpr char kLost = 'l';
// What a compact record holds, in its order.
constexpr const char* kCompactFields[] = {"name", "levelno", "levelname", "msg",
                                          "created", "msecs", "exc_text", "stack_info"};
// The largest record a message holds itself: every ordinary line, whose
// description the logging routine bounds.
constexpr size_t kMaxInline = 64 * 1024;
// What the sending end may hold before puts find it full (the kernel keeps
// it within its own maximum).
constexpr int kSendBuffer = 1 << 20;
// How long a sender waits before it tries again while the descriptors in
// flight are at their limit (the reader takes them within moments).
constexpr auto kBusyPause = std::chrono::milliseconds(5);
// How often the reader looks at the counts of records lost, at the most.
constexpr int kReaderTickMs = 1000;
constexpr const char* kLostPrefix = "An error occurred while storing log records to queue: ";

struct Message {
    std::shared_ptr<const UniqueFd> to;
    std::string bytes;     // kInline or kCompact, then the pickled record
    bool in_file = false;  // travels in a file: the message is kInFile alone
    UniqueFd file;         // that file, made when it is first sent
};

bool write_whole(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The whole file: the message it stands for.
std::optional<std::string> read_record_file(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    std::string data(static_cast<size_t>(st.st_size), '\0');
    for (size_t done = 0; done < data.size();) {
        ssize_t n = ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        done += static_cast<size_t>(n);
    }
    return data;
}

// The anonymous file of `m`; false (errno set) when none could be written.
bool make_file(Message& m) {
    UniqueFd file(::memfd_create("orv-log-record", MFD_CLOEXEC));
    if (!file || !write_whole(file.get(), m.bytes)) return false;
    m.file = std::move(file);
    return true;
}

// Full: the socket takes no more now. Busy: descriptors are short (the
// system's limit of those in flight for the user, or this process's own):
// the record waits, as for a full socket, and is tried again shortly.
enum class Sent { Yes, Full, Busy, Failed };

bool short_of_descriptors(int error) {
    return error == ETOOMANYREFS || error == EMFILE || error == ENFILE || error == ENOMEM;
}

Sent try_send(Message& m) {
    for (;;) {
        if (m.in_file && !m.file && !make_file(m)) return short_of_descriptors(errno) ? Sent::Busy : Sent::Failed;
        bool sent = false;
        if (m.in_file) {
            sent = send_message(m.to->get(), &kInFile, 1, {m.file.get()}, MSG_DONTWAIT);
        } else {
            sent = send_message(m.to->get(), m.bytes.data(), m.bytes.size(), {}, MSG_DONTWAIT);
        }
        if (sent) return Sent::Yes;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Sent::Full;
        if (short_of_descriptors(errno)) return Sent::Busy;
        // A host whose sockets take smaller messages than kMaxInline.
        if (errno == EMSGSIZE && !m.in_file) {
            m.in_file = true;
            continue;
        }
        // The reader's end is gone (the service is ending), or the system
        // refuses: the record is dropped.
        return Sent::Failed;
    }
}

// The records that ending processes dropped, counted in memory that every
// process of the service shares: for the line on standard output (at most
// once a second), and for the main process's reader, which says them in the
// log.
struct Dropped {
    std::atomic<int64_t> last_line_us;  // INT64_MIN: none yet
    std::atomic<uint64_t> unsaid;       // not on standard output yet
    std::atomic<uint64_t> unlogged;     // not handed to the reader yet
};
static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free);

// This process's records waiting to go, in their order (a record stays in
// place while others are added), and whether a thread is sending them (only
// that thread takes them off). Made without allocating anything.
struct Sender {
    std::mutex mutex;
    std::condition_variable idle;  // nothing waits, or no thread sends
    std::list<Message> waiting;
    bool sending = false;
};

// Made with the first queue, before any child is forked; never destroyed,
// since its thread may outlive every queue.
alignas(Sender) unsigned char g_sender_storage[sizeof(Sender)];
Sender* g_sender = nullptr;
Dropped* g_dropped = nullptr;

// In a child just forked: its parent's records are the parent's to send, and
// the parent's sending thread is not in the child. The sender is made again
// in place, as the fork copied it (its lock may have been held): nothing is
// freed or allocated there.
void fresh_sender_in_child() { g_sender = new (g_sender_storage) Sender(); }

void make_sender() {
    if (g_sender) return;
    try {
        g_dropped = new (map_fork_shared(sizeof(Dropped))) Dropped{{INT64_MIN}, {0}, {0}};
    } catch (const std::system_error& e) {
        raise_os_error(e.code().value());
    }
    g_sender = new (g_sender_storage) Sender();
    pthread_atfork(nullptr, nullptr, &fresh_sender_in_child);
}

// Waits kBusyPause, or until `deadline` when that comes first: false then.
bool pause_before(Deadline deadline) {
    const SteadyClock::time_point until = SteadyClock::now() + kBusyPause;
    if (deadline && *deadline <= until) {
        std::this_thread::sleep_until(*deadline);
        return false;
    }
    std::this_thread::sleep_until(until);
    return true;
}

// Sends what waits, in order, until nothing does or `deadline` has passed;
// the caller has set `sending`. Lock held on entry and return.
void send_waiting(Sender& s, std::unique_lock<std::mutex>& lock, Deadline deadline) {
    bool busy = false;
    while (!s.waiting.empty()) {
        Message& m = s.waiting.front();
        lock.unlock();
        pollfd p{m.to->get(), POLLOUT, 0};
        Sent sent = Sent::Failed;
        bool timed_out = busy && !pause_before(deadline);
        try {
            if (!timed_out) timed_out = poll_until(p, deadline) == PollResult::TimedOut;
            if (!timed_out) sent = try_send(m);
        } catch (const PollError&) {
        }
        lock.lock();
        if (timed_out) return;
        busy = sent == Sent::Busy;
        if (sent == Sent::Yes || sent == Sent::Failed) s.waiting.pop_front();
    }
}

void sending_thread(Sender* s) {
    std::unique_lock<std::mutex> lock(s->mutex);
    send_waiting(*s, lock, std::nullopt);
    s->sending = false;
    s->idle.notify_all();
}

void put_message(Message m) {
    Sender& s = *g_sender;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.waiting.empty()) {
        const Sent sent = try_send(m);
        if (sent == Sent::Yes || sent == Sent::Failed) return;
    }
    s.waiting.push_back(std::move(m));
    if (s.sending) return;
    try {
        std::thread(sending_thread, &s).detach();
        s.sending = true;
    } catch (const std::system_error&) {
        // No thread to be had: the next put tries again, and the process's
        // end sends what waits.
    }
}

// Says the records that ending processes dropped and no line has said yet,
// unless a line did within the last second (then a later call says them).
void say_dropped() {
    Dropped& d = *g_dropped;
    if (d.unsaid.load() == 0) return;
    const auto now = static_cast<int64_t>(system_monotonic_time() * 1e6);  // alike in every process
    int64_t last = d.last_line_us.load();
    if (last != INT64_MIN && now - last < 1000000) return;
    if (!d.last_line_us.compare_exchange_strong(last, now)) return;
    const uint64_t lost = d.unsaid.exchange(0);
    if (lost == 0) return;
    const std::string line = kLostPrefix + std::to_string(lost) + " records of ending processes were not taken within " +
                             std::to_string(static_cast<int>(kLogRecordsEndWait)) + " s\n";
    write_whole(STDOUT_FILENO, line);
}

void report_dropped(uint64_t count) {
    g_dropped->unsaid.fetch_add(count);
    g_dropped->unlogged.fetch_add(count);
    say_dropped();
}

}  // namespace

// The main process's reader of the socket and its backlog.
struct LogQueue::Reader {
    explicit Reader(UniqueFd r) : receiving(std::move(r)) {}

    UniqueFd receiving;
    UniqueFd wake;  // an eventfd, written when the queue goes
    std::atomic<bool> stopping{false};
    pid_t owner = 0;      // the process whose thread reads, once started
    bool thread = false;  // a thread reads; without one, get() does

    std::mutex mutex;
    std::condition_variable ready;
    std::optional<LogBacklog> backlog;
    size_t bound = 0;
    uint64_t lost = 0;   // dropped since the last record kept
    uint64_t unsaid = 0;  // dropped, not on standard output yet
    double last_line = 0;
    int error = 0;       // the socket failed: its errno
    bool ended = false;  // every sending end is closed
};

namespace {

using Reader = LogQueue::Reader;

// Keeps `entry` in the backlog after a note of the records lost before it;
// counts it lost when the backlog is full, and from then on until the
// listener has taken half of what waited (so that the note says a loss once,
// not for every record that found room). Lock held.
void keep(Reader& r, std::string_view entry) {
    if (r.lost > 0) {
        const std::string note = kLost + (kLostPrefix + std::to_string(r.lost)) +
                                 " records were lost: the log file took none while " + std::to_string(r.bound >> 20) +
                                 " MiB of them waited";
        if (r.backlog->mapped() > r.bound / 2 || !r.backlog->push(note)) {
            ++r.lost;
            ++r.unsaid;
            return;
        }
        r.lost = 0;
    }
    if (!r.backlog->push(entry)) {
        ++r.lost;
        ++r.unsaid;
        return;
    }
    r.ready.notify_one();
}

// Once a second at most: the records lost here said on standard output, and
// those that ending processes dropped handed to the log and said there too.
void take_counts(Reader& r) {
    say_dropped();
    const double now = system_monotonic_time();
    if (now - r.last_line < kReaderTickMs / 1000.0) return;
    r.last_line = now;
    if (const uint64_t ending = g_dropped->unlogged.exchange(0)) {
        const std::string note = kLost + (kLostPrefix + std::to_string(ending)) +
                                 " records of ending processes were not taken within " +
                                 std::to_string(static_cast<int>(kLogRecordsEndWait)) + " s";
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.backlog->push(note)) {
            r.ready.notify_one();
        } else {
            g_dropped->unlogged.fetch_add(ending);
        }
    }
    uint64_t unsaid = 0;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        std::swap(unsaid, r.unsaid);
    }
    if (unsaid > 0)
        write_whole(STDOUT_FILENO, kLostPrefix + std::to_string(unsaid) +
                                       " records were lost: the log file took none while " +
                                       std::to_string(r.bound >> 20) + " MiB of them waited\n");
}

enum class Step { Going, Ended };

// Takes what the socket holds now, waiting at most `wait_ms` for it.
Step read_step(Reader& r, std::string& buffer, int wait_ms) {
    std::array<pollfd, 2> p{pollfd{r.receiving.get(), POLLIN, 0}, pollfd{r.wake.get(), POLLIN, 0}};
    const int ready = ::poll(p.data(), r.wake ? 2 : 1, wait_ms);
    const int poll_error = ready < 0 ? errno : 0;
    if (r.stopping.load()) return Step::Ended;
    take_counts(r);
    if (poll_error != 0 && poll_error != EINTR) {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.error = poll_error;
        r.ready.notify_all();
        return Step::Ended;
    }
    if (ready <= 0 || p[0].revents == 0) return Step::Going;
    std::vector<UniqueFd> fds;
    const ssize_t n = receive_message(r.receiving.get(), buffer.data(), buffer.size(), fds, 1);
    if (n <= 0) {
        const int receive_error = n < 0 ? errno : 0;
        if (receive_error == EINTR || receive_error == EAGAIN) return Step::Going;
        std::lock_guard<std::mutex> lock(r.mutex);
        if (n == 0) {
            r.ended = true;
        } else {
            r.error = receive_error;
        }
        r.ready.notify_all();
        return Step::Ended;
    }
    if (buffer[0] == kInline || buffer[0] == kCompact) {
        std::lock_guard<std::mutex> lock(r.mutex);
        keep(r, std::string_view(buffer.data(), static_cast<size_t>(n)));
    } else if (buffer[0] == kInFile && fds.size() == 1) {
        std::optional<std::string> record = read_record_file(fds[0].get());
        fds.clear();  // before the lock: the file goes back to the system
        std::lock_guard<std::mutex> lock(r.mutex);
        if (record && !record->empty() && ((*record)[0] == kInline || (*record)[0] == kCompact)) {
            keep(r, *record);
        } else {
            ++r.lost;
            ++r.unsaid;
        }
    }
    return Step::Going;
}

void reading_thread(std::shared_ptr<Reader> r) {
    std::string buffer(kMaxInline + 1, '\0');
    while (read_step(*r, buffer, kReaderTickMs) == Step::Going) {
    }
}

// Without a reader thread (none could be had): the listener reads itself,
// until `arrived` or the deadline.
template <class Arrived>
void read_until(Reader& r, Arrived arrived, Deadline deadline) {
    thread_local std::string buffer(kMaxInline + 1, '\0');
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            if (arrived()) return;
        }
        int wait_ms = kReaderTickMs;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now());
            if (left.count() <= 0) return;
            wait_ms = static_cast<int>(std::min<long long>(left.count(), kReaderTickMs));
        }
        if (read_step(r, buffer, wait_ms) == Step::Ended) return;
    }
}

// Starts the reader of this process, once; without a thread, get() reads.
void start_reader(const std::shared_ptr<Reader>& r) {
    std::lock_guard<std::mutex> lock(r->mutex);
    if (r->backlog) return;
    r->bound = static_cast<size_t>(std::max(settings().log_backlog_bytes, 1LL));
    r->backlog.emplace(r->bound);
    r->owner = ::getpid();
    r->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    try {
        std::thread(reading_thread, r).detach();
        r->thread = true;
    } catch (const std::system_error&) {
    }
}

// What a put sends of `record`: a log record as its compact fields, anything
// else (the listener's sentinel) whole.
std::string message_of(py::handle record) {
    py::bytes pickled;
    char kind = kInline;
    if (py::isinstance(record, interp::logging_log_record.get())) {
        py::tuple fields(std::size(kCompactFields));
        for (size_t i = 0; i < std::size(kCompactFields); ++i)
            fields[i] = py::getattr(record, kCompactFields[i], py::none());
        pickled = interp::pickle_dumps(fields, -1);
        kind = kCompact;
    } else {
        pickled = interp::pickle_dumps(record, -1);
    }
    std::string_view data(pickled);
    std::string bytes;
    bytes.reserve(1 + data.size());
    bytes.push_back(kind);
    bytes.append(data);
    return bytes;
}

// The log record that a compact message's `fields` stand for.
py::object record_of(py::handle fields) {
    py::tuple values = py::reinterpret_borrow<py::tuple>(fields);
    py::dict attributes;
    for (size_t i = 0; i < std::size(kCompactFields) && i < values.size(); ++i)
        attributes[kCompactFields[i]] = values[i];
    return interp::logging_make_log_record(attributes);
}

// A record of the log saying `note`, as the main logger would have put it.
py::object note_record(std::string_view note) {
    py::dict fields;
    fields["name"] = "MAIN";
    fields["levelno"] = 40;
    fields["levelname"] = "ERROR";
    fields["msg"] = pystr(note);
    return interp::logging_make_log_record(fields);
}

}  // namespace

LogQueue::LogQueue() {
    make_sender();
    std::array<UniqueFd, 2> ends = make_socket_pair(SOCK_SEQPACKET | SOCK_CLOEXEC);
    if (!ends[0]) raise_os_error(errno);
    ::setsockopt(ends[1].get(), SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    reader_ = std::make_shared<Reader>(std::move(ends[0]));
    // Children keep the sending end for as long as it is open.
    sending_ = std::shared_ptr<const UniqueFd>(new UniqueFd(std::move(ends[1])), [](const UniqueFd* end) {
        forget_in_children(end->get());
        delete end;
    });
    keep_in_children(sending_->get());
}

LogQueue::~LogQueue() {
    // A copy of the queue in a child must not stop its parent's reader.
    if (!reader_->thread || reader_->owner != ::getpid()) return;
    reader_->stopping.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(reader_->wake.get(), &one, sizeof one);
}

void LogQueue::put(py::handle record) {
    std::string bytes = message_of(record);
    const bool in_file = bytes.size() > 1 + kMaxInline;
    put_message(Message{sending_, std::move(bytes), in_file, {}});
}

py::object LogQueue::get(bool block, std::optional<double> timeout) {
    const bool forever = block && !timeout;
    const SteadyClock::time_point until = deadline_after(block ? timeout.value_or(0) : 0);
    Reader& r = *reader_;
    std::string entry;
    bool got = false;
    int error = 0;
    bool ended = false;
    {
        py::gil_scoped_release nogil;
        start_reader(reader_);
        const auto arrived = [&] { return !r.backlog->empty() || r.error != 0 || r.ended; };
        if (!r.thread) read_until(r, arrived, forever ? Deadline() : Deadline(until));
        std::unique_lock<std::mutex> lock(r.mutex);
        if (forever) {
            r.ready.wait(lock, arrived);
        } else {
            r.ready.wait_until(lock, until, arrived);
        }
        got = r.backlog->pop(entry);
        error = r.error;
        ended = r.ended;
    }
    if (got && entry[0] == kInline) return interp::pickle_loads(py::bytes(entry.data() + 1, entry.size() - 1));
    if (got && entry[0] == kCompact)
        return record_of(interp::pickle_loads(py::bytes(entry.data() + 1, entry.size() - 1)));
    if (got) return note_record(std::string_view(entry).substr(1));
    if (error) raise_os_error(error);
    if (ended) {  // every sending end closed: none is left to put
        PyErr_SetString(PyExc_EOFError, "the log queue has no sender left");
        throw py::error_already_set();
    }
    PyErr_SetNone(interp::queue_empty.get().ptr());
    throw py::error_already_set();
}

void send_waiting_log_records() {
    if (!g_sender) return;
    Sender& s = *g_sender;
    const Deadline deadline = deadline_after(kLogRecordsEndWait);
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.sending) {
        // No thread sends (none could be started): this one does.
        s.sending = true;
        send_waiting(s, lock, deadline);
        s.sending = false;
    } else {
        s.idle.wait_until(lock, *deadline, [&] { return !s.sending; });
    }
    // Left where they are: a thread may be sending the first one.
    if (!s.waiting.empty()) report_dropped(s.waiting.size());
}

}  // namespace orv::core
