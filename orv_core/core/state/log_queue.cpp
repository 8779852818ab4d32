#include "orv_core/core/state/log_queue.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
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
// How long the reader lets records come after some came.
constexpr auto kBatchPause = std::chrono::milliseconds(2);
// How long a stop waits for the listener to write the next of the records
// that wait before it counts them unwritten.
constexpr long kStopProgressMs = 250;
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
    std::atomic<size_t> count{0};  // of `waiting`, for a stop's signal handler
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
        if (sent == Sent::Yes || sent == Sent::Failed) {
            s.waiting.pop_front();
            s.count.fetch_sub(1);
        }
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
    s.count.fetch_add(1);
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

// Records the main process's reader dropped for one cause: those since the
// last record it kept (said in the log before the next one), and those not
// yet said on standard output. Atomic: a stop's signal handler takes what
// is unsaid.
struct Losses {
    uint64_t unlogged = 0;
    std::atomic<uint64_t> unsaid{0};
};

// The main process's reader of the socket and its backlog.
struct LogQueue::Reader {
    explicit Reader(UniqueFd r) : receiving(std::move(r)) {}

    UniqueFd receiving;
    UniqueFd wake;  // an eventfd, written when the queue goes
    std::atomic<bool> stopping{false};
    pid_t owner = 0;      // the process whose thread reads, once started
    bool thread = false;  // a thread reads; without one, get() does
    std::atomic<bool> started{false};

    std::mutex mutex;
    std::condition_variable ready;
    bool listener_waits = false;  // get() waits on `ready`
    std::optional<LogBacklog> backlog;
    size_t bound = 0;
    std::string bound_text;  // the bound as it was set, for the loss lines
    Losses full;             // no room in the backlog
    Losses unreceived;       // a record's file did not come with its message
    double last_line = 0;
    int error = 0;       // the socket failed: its errno
    bool ended = false;  // every sending end is closed
    bool in_hand = false;  // the listener holds a record it has not handled yet

    // Records taken off the socket, and those of them written (handled by
    // the listener) or dropped: the difference waits in this process.
    std::atomic<uint64_t> taken{0};
    std::atomic<uint64_t> done{0};
};

namespace {

using Reader = LogQueue::Reader;

// The reader whose records a stop of this process counts, kept for the
// process's life once its thread has started.
std::atomic<Reader*> g_stop_reader{nullptr};

// `bytes` in the unit that states it exactly: "64 MiB", "300 KiB", "1000 bytes".
std::string bound_text(size_t bytes) {
    if (bytes > 0 && bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes > 0 && bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

std::string full_text(const Reader& r, uint64_t count) {
    return kLostPrefix + std::to_string(count) + " records were lost: the log file took none while " + r.bound_text +
           " of them waited";
}

std::string unreceived_text(uint64_t count) {
    return kLostPrefix + std::to_string(count) + " records were lost: their files could not be received: " +
           "[Errno 24] Too many open files";
}

void lose(Reader& r, Losses& l) {
    ++l.unlogged;
    l.unsaid.fetch_add(1);
    r.done.fetch_add(1);
}

// Keeps `entry` in the backlog after notes of the records lost before it;
// counts it lost when there is no room for them and it. Lock held.
void keep(Reader& r, std::string_view entry) {
    if (r.full.unlogged > 0 || r.unreceived.unlogged > 0) {
        std::string notes[2];
        size_t need = sizeof(uint32_t) + entry.size();
        if (r.full.unlogged > 0) notes[0] = kLost + full_text(r, r.full.unlogged);
        if (r.unreceived.unlogged > 0) notes[1] = kLost + unreceived_text(r.unreceived.unlogged);
        for (const std::string& n : notes)
            if (!n.empty()) need += sizeof(uint32_t) + n.size();
        if (need > r.backlog->room()) return lose(r, r.full);
        for (const std::string& n : notes)
            if (!n.empty() && !r.backlog->push(n)) return lose(r, r.full);
        r.full.unlogged = r.unreceived.unlogged = 0;
    }
    if (!r.backlog->push(entry)) return lose(r, r.full);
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
    if (const uint64_t n = r.full.unsaid.exchange(0)) write_whole(STDOUT_FILENO, full_text(r, n) + "\n");
    if (const uint64_t n = r.unreceived.unsaid.exchange(0)) write_whole(STDOUT_FILENO, unreceived_text(n) + "\n");
}

bool is_record(char kind) { return kind == kInline || kind == kCompact || kind == kInFile; }

// The messages the reader takes off the socket at once, each with room for
// the largest message and one descriptor.
class Batch {
public:
    static constexpr size_t kMessages = 16;

    Batch() : bytes_(kMessages * kSlot) {}

    // Takes what the socket holds, up to kMessages, without waiting: how
    // many (a message of no bytes: every sending end is closed), -1 with
    // errno set.
    int receive(int sock) {
        for (size_t i = 0; i < kMessages; ++i) {
            iov_[i] = iovec{bytes_.data() + i * kSlot, kSlot};
            std::memset(&headers_[i], 0, sizeof headers_[i]);
            headers_[i].msg_hdr.msg_iov = &iov_[i];
            headers_[i].msg_hdr.msg_iovlen = 1;
            headers_[i].msg_hdr.msg_control = control_[i].bytes;
            headers_[i].msg_hdr.msg_controllen = sizeof control_[i].bytes;
        }
        int n;
        do n = ::recvmmsg(sock, headers_, kMessages, MSG_DONTWAIT | MSG_CMSG_CLOEXEC, nullptr);
        while (n < 0 && errno == EINTR);
        return n;
    }
    std::string_view message(int i) const {
        return std::string_view(bytes_.data() + i * kSlot, headers_[i].msg_len);
    }
    // The descriptor that came with message `i` (owned from now on), and
    // whether one that came was lost: this process was at its limit of open
    // files.
    UniqueFd descriptor(int i, bool& truncated) {
        msghdr& m = headers_[i].msg_hdr;
        truncated = (m.msg_flags & MSG_CTRUNC) != 0;
        UniqueFd first;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t k = 0; k < count; ++k) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof fd);
                UniqueFd owned(fd);
                if (!first) first = std::move(owned);
            }
        }
        return first;
    }

private:
    static constexpr size_t kSlot = kMaxInline + 1;
    struct Control {
        alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))];
    };
    std::vector<char> bytes_;
    iovec iov_[kMessages];
    mmsghdr headers_[kMessages];
    Control control_[kMessages];
};

enum class Step { Going, Ended };

void fail(Reader& r, int error) {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.error = error;
    r.ready.notify_all();
}

// Takes everything the socket holds now, a batch at a time, each batch kept
// under one lock with one wake-up of the listener.
Step take_all(Reader& r, Batch& batch) {
    for (;;) {
        const int n = batch.receive(r.receiving.get());
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::Going;
            fail(r, errno);
            return Step::Ended;
        }
        // A record in a file is read before the lock.
        std::string in_file[Batch::kMessages];
        bool lost[Batch::kMessages] = {};
        int count = 0;
        bool ended = false;
        for (int i = 0; i < n; ++i, ++count) {
            const std::string_view m = batch.message(i);
            if (m.empty()) {
                ended = true;
                break;
            }
            if (!is_record(m[0])) continue;
            bool truncated = false;
            UniqueFd file = batch.descriptor(i, truncated);
            if (m[0] != kInFile) continue;
            std::optional<std::string> record;
            if (file) record = read_record_file(file.get());
            if (record && !record->empty() && ((*record)[0] == kInline || (*record)[0] == kCompact)) {
                in_file[i] = std::move(*record);
            } else {
                lost[i] = true;  // its file was not received (truncated) or holds no record
            }
        }
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            for (int i = 0; i < count; ++i) {
                const std::string_view m = batch.message(i);
                if (!is_record(m[0])) continue;
                r.taken.fetch_add(1);
                if (lost[i]) {
                    lose(r, r.unreceived);
                } else {
                    keep(r, m[0] == kInFile ? std::string_view(in_file[i]) : m);
                }
            }
            if (ended) r.ended = true;
            if (r.listener_waits) r.ready.notify_all();
        }
        if (ended) return Step::Ended;
        if (static_cast<size_t>(n) < Batch::kMessages) return Step::Going;
    }
}

// Waits for records until `deadline` and takes what came.
Step read_step(Reader& r, Batch& batch, Deadline deadline) {
    std::array<pollfd, 2> p{pollfd{r.receiving.get(), POLLIN, 0}, pollfd{r.wake.get(), POLLIN, 0}};
    int poll_error = 0;
    try {
        poll_until(p.data(), r.wake ? 2 : 1, deadline);
    } catch (const PollError& e) {
        poll_error = e.error;
    }
    if (r.stopping.load()) return Step::Ended;
    take_counts(r);
    if (poll_error != 0) {
        fail(r, poll_error);
        return Step::Ended;
    }
    if (p[0].revents == 0) return Step::Going;
    return take_all(r, batch);
}

SteadyClock::time_point next_tick() { return SteadyClock::now() + std::chrono::milliseconds(kReaderTickMs); }

void reading_thread(std::shared_ptr<Reader> r) {
    Batch batch;
    uint64_t taken = 0;
    while (read_step(*r, batch, next_tick()) == Step::Going) {
        // Once records have come, more are let come before the next wake-up
        // (the socket holds thousands; a line reaches the file 2 ms later at
        // most), so that a busy log costs the reader and the listener a
        // wake-up per batch of records, not per record.
        const uint64_t now_taken = r->taken.load();
        if (now_taken == taken) continue;
        taken = now_taken;
        pollfd w{r->wake.get(), POLLIN, 0};
        try {
            poll_until(w, SteadyClock::now() + kBatchPause);
        } catch (const PollError&) {
        }
    }
}

// Without a reader thread (none could be had): the listener reads itself,
// until `arrived` or the deadline.
template <class Arrived>
void read_until(Reader& r, Arrived arrived, Deadline deadline) {
    thread_local Batch batch;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            if (arrived()) return;
        }
        const SteadyClock::time_point tick = next_tick();
        if (deadline && *deadline <= SteadyClock::now()) return;
        if (read_step(r, batch, deadline && *deadline < tick ? *deadline : tick) == Step::Ended) return;
    }
}

// Starts the reader of this process, once; without a thread, get() reads.
void start_reader(const std::shared_ptr<Reader>& r) {
    if (r->started.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(r->mutex);
    if (r->backlog) return;
    r->bound = static_cast<size_t>(std::max(settings().log_backlog_bytes, 1LL));
    r->bound_text = bound_text(r->bound);
    r->backlog.emplace(r->bound);
    r->owner = ::getpid();
    r->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    try {
        std::thread(reading_thread, r).detach();
        r->thread = true;
        // Never freed: a stop's signal handler may read it at any time.
        static std::vector<std::shared_ptr<Reader>>* kept = new std::vector<std::shared_ptr<Reader>>();
        kept->push_back(r);
        g_stop_reader.store(r.get());
    } catch (const std::system_error&) {
    }
    r->started.store(true, std::memory_order_release);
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

// A log record holding `fields` (a dict, or a compact message's tuple of
// values in the order of kCompactFields) over what every record
// holds: made as makeLogRecord makes one, but from a copy of the attributes
// of one record made once, without running the record's constructor (which
// reads the clock, the thread and the process for each) for every record.
py::object make_record(py::handle fields) {
    static PyObject* base = nullptr;  // the attributes of a record made once
    if (!base) base = py::object(interp::logging_make_log_record(py::dict()).attr("__dict__")).release().ptr();
    py::handle type = interp::logging_log_record.get();
    py::object record = py::reinterpret_steal<py::object>(
        PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(type.ptr()), py::tuple().ptr(), nullptr));
    if (!record) throw py::error_already_set();
    py::object attributes = py::reinterpret_steal<py::object>(PyDict_Copy(base));
    if (!attributes) throw py::error_already_set();
    if (py::isinstance<py::dict>(fields)) {
        if (PyDict_Update(attributes.ptr(), fields.ptr()) != 0) throw py::error_already_set();
    } else {  // a compact message's values, in the order of kCompactFields
        static PyObject* names[std::size(kCompactFields)] = {};
        if (!names[0])
            for (size_t i = 0; i < std::size(kCompactFields); ++i)
                names[i] = PyUnicode_InternFromString(kCompactFields[i]);
        py::tuple values = py::reinterpret_borrow<py::tuple>(fields);
        for (size_t i = 0; i < std::size(kCompactFields) && i < values.size(); ++i)
            if (PyDict_SetItem(attributes.ptr(), names[i], values[i].ptr()) != 0) throw py::error_already_set();
    }
    if (PyObject_GenericSetDict(record.ptr(), attributes.ptr(), nullptr) != 0) throw py::error_already_set();
    return record;
}

// A record of the log saying `note`, as the main logger would have put it.
py::object note_record(std::string_view note) {
    py::dict fields;
    fields["name"] = "MAIN";
    fields["levelno"] = 40;
    fields["levelname"] = "ERROR";
    fields["msg"] = pystr(note);
    return make_record(fields);
}

// The listener has handled the record it took last.
void handled(Reader& r) {
    if (!r.in_hand) return;
    r.in_hand = false;
    r.done.fetch_add(1);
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
    Reader& r = *reader_;
    thread_local std::string entry;  // its room kept from one record to the next
    bool got = false;
    int error = 0;
    bool ended = false;
    {
        // While records wait, as they do whenever the log is busy, the next
        // is taken without giving up the interpreter's lock (the reader never
        // takes it).
        std::unique_lock<std::mutex> lock(r.mutex, std::defer_lock);
        if (r.started.load(std::memory_order_acquire)) {
            lock.lock();
            handled(r);
            got = r.backlog->pop(entry);
        }
        if (!got) {
            if (lock.owns_lock()) lock.unlock();
            const bool forever = block && !timeout;
            const SteadyClock::time_point until = deadline_after(block ? timeout.value_or(0) : 0);
            py::gil_scoped_release nogil;
            start_reader(reader_);
            const auto arrived = [&] { return !r.backlog->empty() || r.error != 0 || r.ended; };
            if (!r.thread) read_until(r, arrived, forever ? Deadline() : Deadline(until));
            lock.lock();
            handled(r);
            r.listener_waits = true;
            if (forever) {
                r.ready.wait(lock, arrived);
            } else {
                r.ready.wait_until(lock, until, arrived);
            }
            r.listener_waits = false;
            got = r.backlog->pop(entry);
        }
        r.in_hand = got && entry[0] != kLost;
        error = r.error;
        ended = r.ended;
    }
    if (got && (entry[0] == kInline || entry[0] == kCompact)) {
        // Read in place: the pickle is not copied first.
        py::object pickled = py::reinterpret_steal<py::object>(
            PyMemoryView_FromMemory(entry.data() + 1, static_cast<Py_ssize_t>(entry.size() - 1), PyBUF_READ));
        if (!pickled) throw py::error_already_set();
        py::object loaded = interp::pickle_loads(pickled);
        pickled.attr("release")();
        return entry[0] == kInline ? loaded : make_record(loaded);
    }
    if (got) return note_record(std::string_view(entry).substr(1));
    if (error) raise_os_error(error);
    if (ended) {  // every sending end closed: none is left to put
        PyErr_SetString(PyExc_EOFError, "the log queue has no sender left");
        throw py::error_already_set();
    }
    PyErr_SetNone(interp::queue_empty.get().ptr());
    throw py::error_already_set();
}

void LogQueue::task_done() {
    Reader& r = *reader_;
    if (!r.started.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(r.mutex);
    handled(r);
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

namespace {

long monotonic_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Takes the records still in the socket off it, uncounted elsewhere: how
// many. Async-signal-safe.
uint64_t take_off_socket(int sock) {
    uint64_t records = 0;
    for (;;) {
        char kind = 0;
        iovec iov{&kind, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(sock, &m, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return records;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            int fd;
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
            ::close(fd);
        }
        if (is_record(kind)) ++records;
    }
}

}  // namespace

uint64_t unwritten_log_records(long ms_left) {
    const int saved = errno;
    uint64_t left = 0;
    Reader* r = g_stop_reader.load();
    if (r && r->owner == ::getpid()) {
        const auto waiting = [&] {
            pollfd p{r->receiving.get(), POLLIN, 0};
            const bool in_socket = ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
            const bool unsent = g_sender && g_sender->count.load() > 0;
            return in_socket || unsent || r->taken.load() != r->done.load();
        };
        const long until = monotonic_ms() + ms_left;
        long progress_at = monotonic_ms();
        uint64_t done = r->done.load();
        while (waiting()) {
            const long now = monotonic_ms();
            if (const uint64_t d = r->done.load(); d != done) {
                done = d;
                progress_at = now;
            }
            if (now >= until || now - progress_at >= kStopProgressMs) break;
            timespec pause{0, 2 * 1000000};
            ::nanosleep(&pause, nullptr);
        }
        left = r->taken.load() - r->done.load() + take_off_socket(r->receiving.get()) + r->full.unsaid.exchange(0) +
               r->unreceived.unsaid.exchange(0);
    }
    if (g_sender) left += g_sender->count.load();
    if (g_dropped) left += g_dropped->unsaid.exchange(0);
    errno = saved;
    return left;
}

}  // namespace orv::core
