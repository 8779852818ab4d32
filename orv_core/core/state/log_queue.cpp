#include "orv_core/core/state/log_queue.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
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

namespace orv::core {

namespace {

// A message is its kind, then, for kInline, the pickled record; a message of
// kInFile carries the anonymous file that holds it.
constexpr char kInline = 'p', kInFile = 'f';
// The largest record a message holds itself: every ordinary line, whose
// description the logging routine bounds.
constexpr size_t kMaxInline = 64 * 1024;
// What the sending end may hold before puts find it full (the kernel keeps
// it within its own maximum).
constexpr int kSendBuffer = 1 << 20;

struct Message {
    std::shared_ptr<const UniqueFd> to;
    std::string bytes;
    UniqueFd file;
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

std::optional<std::string> read_whole(int fd) {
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

// The record `pickled` in an anonymous file that `m` carries; false (errno
// set) when no file could be written.
bool put_in_file(Message& m, std::string_view pickled) {
    UniqueFd file(::memfd_create("orv-log-record", MFD_CLOEXEC));
    if (!file || !write_whole(file.get(), pickled)) return false;
    m.bytes.assign(1, kInFile);
    m.file = std::move(file);
    return true;
}

enum class Sent { Yes, Full, Failed };

Sent try_send(Message& m) {
    for (;;) {
        std::initializer_list<int> none{}, file{m.file.get()};
        if (send_message(m.to->get(), m.bytes.data(), m.bytes.size(), m.file ? file : none, MSG_DONTWAIT))
            return Sent::Yes;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Sent::Full;
        // A host whose sockets take smaller messages than kMaxInline.
        if (errno == EMSGSIZE && !m.file &&
            put_in_file(m, std::string_view(m.bytes).substr(1)))
            continue;
        // The listener's end is gone (the service is ending), or the system
        // refuses: the record is dropped.
        return Sent::Failed;
    }
}

// The records that ending processes dropped, counted in memory that every
// process of the service shares, for the line that reports them at most
// once a second.
struct Dropped {
    std::atomic<int64_t> last_line_us;  // INT64_MIN: none yet
    std::atomic<uint64_t> unreported;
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
    void* page = ::mmap(nullptr, sizeof(Dropped), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) raise_os_error(errno);
    g_dropped = new (page) Dropped{{INT64_MIN}, {0}};
    g_sender = new (g_sender_storage) Sender();
    pthread_atfork(nullptr, nullptr, &fresh_sender_in_child);
}

// Sends what waits, in order, until nothing does or `deadline` has passed;
// the caller has set `sending`. Lock held on entry and return.
void send_waiting(Sender& s, std::unique_lock<std::mutex>& lock, Deadline deadline) {
    while (!s.waiting.empty()) {
        Message& m = s.waiting.front();
        lock.unlock();
        pollfd p{m.to->get(), POLLOUT, 0};
        Sent sent = Sent::Failed;
        bool timed_out = false;
        try {
            timed_out = poll_until(p, deadline) == PollResult::TimedOut;
            if (!timed_out) sent = try_send(m);
        } catch (const PollError&) {
        }
        lock.lock();
        if (timed_out) return;
        if (sent != Sent::Full) s.waiting.pop_front();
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
    if (s.waiting.empty() && try_send(m) != Sent::Full) return;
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

void report_dropped(uint64_t count) {
    Dropped& d = *g_dropped;
    d.unreported.fetch_add(count);
    const auto now = static_cast<int64_t>(system_monotonic_time() * 1e6);  // alike in every process
    int64_t last = d.last_line_us.load();
    if (last != INT64_MIN && now - last < 1000000) return;  // the next line says it
    if (!d.last_line_us.compare_exchange_strong(last, now)) return;
    const uint64_t lost = d.unreported.exchange(0);
    if (lost == 0) return;
    const std::string line = "An error occurred while storing log records to queue: " + std::to_string(lost) +
                             " records of ending processes were not taken within " +
                             std::to_string(static_cast<int>(kLogRecordsEndWait)) + " s\n";
    write_whole(STDOUT_FILENO, line);
}

}  // namespace

LogQueue::LogQueue() {
    make_sender();
    std::array<UniqueFd, 2> ends = make_socket_pair(SOCK_SEQPACKET | SOCK_CLOEXEC);
    if (!ends[0]) raise_os_error(errno);
    ::setsockopt(ends[1].get(), SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    receiving_ = std::move(ends[0]);
    sending_ = std::make_shared<const UniqueFd>(std::move(ends[1]));
    keep_in_children(sending_->get());
}

void LogQueue::put(py::handle record) {
    py::bytes pickled = interp::pickle_dumps(record, -1);
    std::string_view data(pickled);
    Message m{sending_, {}, {}};
    if (data.size() <= kMaxInline) {
        m.bytes.reserve(1 + data.size());
        m.bytes.push_back(kInline);
        m.bytes.append(data);
    } else if (!put_in_file(m, data)) {
        raise_os_error(errno);
    }
    put_message(std::move(m));
}

py::object LogQueue::get(bool block, std::optional<double> timeout) {
    const Deadline deadline = !block ? Deadline(deadline_after(0))
                              : timeout ? Deadline(deadline_after(*timeout))
                                        : std::nullopt;
    thread_local std::string buffer(kMaxInline + 1, '\0');  // the listener's
    for (;;) {
        std::vector<UniqueFd> fds;
        ssize_t n = 0;
        int err = 0;
        bool timed_out = false;
        {
            py::gil_scoped_release nogil;
            pollfd p{receiving_.get(), POLLIN, 0};
            try {
                timed_out = poll_until(p, deadline) == PollResult::TimedOut;
                if (!timed_out) n = receive_message(receiving_.get(), buffer.data(), buffer.size(), fds, 1);
                if (n < 0) err = errno;
            } catch (const PollError& e) {
                err = e.error;
            }
        }
        if (timed_out) {
            PyErr_SetNone(interp::queue_empty.get().ptr());
            throw py::error_already_set();
        }
        if (err) raise_os_error(err);
        if (n == 0) {  // every sending end closed: none is left to put
            PyErr_SetString(PyExc_EOFError, "the log queue has no sender left");
            throw py::error_already_set();
        }
        if (buffer[0] == kInline)
            return interp::pickle_loads(py::bytes(buffer.data() + 1, static_cast<size_t>(n) - 1));
        if (buffer[0] == kInFile && fds.size() == 1) {
            std::optional<std::string> pickled = read_whole(fds[0].get());
            if (pickled) return interp::pickle_loads(py::bytes(*pickled));
        }
    }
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
