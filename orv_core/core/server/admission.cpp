#include "orv_core/core/server/admission.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "orv_core/core/bounds/large_blocks.hpp"
#include "orv_core/core/bounds/protocol.hpp"
#include "orv_core/core/processes/fork_thread.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/settings/clock.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/settings/time_limit.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/state/message_rate.hpp"
#include "orv_core/core/state/per_server.hpp"

namespace orv::core {

namespace {

using Clock = std::chrono::steady_clock;

// Once room was found short, the connections waiting on their client are
// held to first_byte_timeout for this long at least.
constexpr auto kShortLinger = std::chrono::seconds(1);
// Room counts as short once the connections hold this part (eighths) of
// what the server admits: the rest stays for connections whose request has
// come whole, and the connections past first_byte_timeout are closed.
constexpr size_t kShortEighths = 7;
// A new connection whose request has not come whole while room is short
// waits this long for the rest (a client's request follows its connection
// within moments), unless room has been short for that long already.
constexpr auto kRestGrace = std::chrono::milliseconds(100);
// What the kernel holds of a new connection's request is looked at up to
// this: a request of which it holds that much is coming as a whole one does.
constexpr size_t kPeekBytes = 64 << 10;
// The accept loop waits for room in slices of this, watching the server's
// shutdown and closing overdue connections between them.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

// What requests free goes back to the system each time what they hold has
// fallen by this part of their server's budget: past a burst of large
// requests, or one of the largest, the process is back near what its
// requests hold, while ordinary requests one after the other (the largest
// upload takes some 60 MB at its peak, a fifth of the analysis budget) reuse
// what the allocator keeps.
constexpr size_t kHandBackParts = 4;

struct Admitted;

struct Admission {
    AdmissionRules rules;
    std::shared_ptr<ByteBudget> budget;
    size_t max_connections = 0;
    // Touched with the GIL held (the accept loop and the serve loop's tick).
    MessageRate refusals{kFailureMessageInterval};
    std::mutex mutex;
    std::condition_variable ended;  // a connection ended, or gave back descriptors
    // Guarded by the mutex.
    size_t connections = 0, descriptors = 0;
    size_t closing_for_new = 0;              // closed for a new connection, not ended yet
    Clock::time_point short_until{};  // room was found short
    // Since when new connections have found no room: those whose request had
    // come whole, and the others.
    std::optional<Clock::time_point> full_since[2];
    // The connections waiting on their client, the one waiting longest first.
    std::list<Admitted*> waiting;
    // Where the accept loop looks at a new connection's request.
    std::unique_ptr<char[]> peeked = std::make_unique<char[]>(kPeekBytes);
};

// One admitted connection, alive as long as its share.
struct Admitted {
    std::shared_ptr<Admission> admission;
    std::shared_ptr<ByteShare> share;
    // Guarded by admission->mutex. The descriptor is open while the
    // connection is listed as waiting: it leaves the list before it is
    // closed.
    int fd = -1;
    size_t descriptors = 0;
    bool listed = false;
    std::list<Admitted*>::iterator at;
    bool sent = false;        // some of its request has come
    Clock::time_point since;  // waiting on its client since
    std::optional<std::string> closed;  // why the server closed it
    bool closed_for_new = false;

    ~Admitted();
    // No longer one the server may close. Mutex held.
    void leave() {
        if (!listed) return;
        admission->waiting.erase(at);
        listed = false;
    }
    // Waiting on its client from `now` on: the last of the list. Mutex held.
    void wait_from(Clock::time_point now) {
        since = now;
        if (listed) {
            admission->waiting.splice(admission->waiting.end(), admission->waiting, at);
        } else {
            at = admission->waiting.insert(admission->waiting.end(), this);
            listed = true;
        }
    }
};

PerServer<Admission>& admissions() {
    static auto* all = new PerServer<Admission>();  // never destroyed
    return *all;
}

// The admitted connection of each share handed out, for the thread that
// serves it.
std::mutex& admitted_mutex() {
    static auto* m = new std::mutex();  // never destroyed
    return *m;
}
std::unordered_map<const ByteShare*, Admitted*>& admitted_by_share() {
    static auto* all = new std::unordered_map<const ByteShare*, Admitted*>();  // never destroyed
    return *all;
}

// The share of the connection the calling thread serves, and that
// connection (alive as long as the share).
thread_local std::shared_ptr<ByteShare> t_share;
thread_local Admitted* t_admitted = nullptr;

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Idle times as messages show them: to a tenth of a second.
std::string idle_text(double seconds) { return seconds_text(std::floor(seconds * 10) / 10); }

// How long a connection waits on its client before it may be closed for a
// new one (and how long a new one waits for room): longer than a live
// sender pauses between its pieces. GIL held (the settings are the
// interpreter's to change).
double give_way_seconds() { return clamp_time_limit(settings().frame_settle_wait, 0); }

// How long a connection may wait on its client while room is short, never
// less than the pause of a live sender. GIL held.
double first_byte_seconds() {
    return std::max(clamp_time_limit(settings().first_byte_timeout, 0), give_way_seconds());
}

// The refusals' kind, as the line that reports their count on its own shows it.
std::string refusal_kind(const AdmissionRules& rules) {
    return fmt(rules.refusal_template, {"no room for another connection: {}"});
}

void refuse(py::handle server, py::handle request, Admission& admission, const std::string& reason) {
    // The reply fits any socket's buffer: it is written without a wait, or
    // not at all.
    int fd = request.attr("fileno")().cast<int>();
    if (fd >= 0) (void)::send(fd, kDynErrResponse.data(), kDynErrResponse.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // As the server closes a connection; this one was never admitted.
    interp::socketserver_tcp_server.get().attr("shutdown_request")(server, request);
    if (reason.empty()) return;

    std::optional<size_t> held_back = admission.refusals.admit(monotonic_time());
    if (!held_back) return;
    std::string error =
        reason + " (connections refused since the last message: " + std::to_string(*held_back + 1) + ")";
    log_msg(server.attr("log"), "error", admission.rules.category, fmt(admission.rules.refusal_template, {error}));
}

// Whether the kernel holds nothing from the client of `fd` (no byte, no
// end): its thread has read all that has come.
bool nothing_unread(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// What a new connection's client has sent so far, as the kernel holds it:
// nothing, the start of a request, or a request that has come whole (or of
// which the kernel holds kPeekBytes).
enum class Arrived { Nothing, Part, Whole };
Arrived sent_so_far(int fd, char* peeked) {
    const ssize_t n = ::recv(fd, peeked, kPeekBytes, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Arrived::Nothing : Arrived::Whole;  // an error: read as such
    // Its end, or a piece that ends the request as the framing reads it.
    return n == 0 || peeked[n - 1] == '}' || static_cast<size_t>(n) == kPeekBytes ? Arrived::Whole : Arrived::Part;
}

// Closes `c`, which waits on its client, for `why`: its thread wakes, finds
// itself closed, answers with the error reply and ends. Mutex held.
void close_waiting(Admission& admission, Admitted& c, std::string why, bool for_new) {
    c.leave();
    c.closed = std::move(why);
    if (for_new) {
        c.closed_for_new = true;
        ++admission.closing_for_new;
    }
    ::shutdown(c.fd, SHUT_RD);
}

// Closes the connection that has waited on its client the longest, when
// that is `give_way` seconds or more, for a new one; false when there is
// none. Mutex held.
bool close_for_new_connection(Admission& admission, Clock::time_point now, double give_way) {
    for (Admitted* c : admission.waiting) {
        const double idle = seconds_between(c->since, now);
        if (idle < give_way) return false;  // the others have waited less
        if (!nothing_unread(c->fd)) continue;  // its thread is yet to read what came
        std::string why = "closed for a new connection: it had sent nothing" + std::string(c->sent ? " more" : "") +
                          " for " + idle_text(idle) + " s while " + admission.rules.holders +
                          " held all the server admits";
        close_waiting(admission, *c, std::move(why), true);
        return true;
    }
    return false;
}

// Most of `capacity` (kShortEighths of it, the rest at least one), and
// whether `used` is that much or more.
size_t most_of(size_t capacity) {
    return capacity < 2 ? capacity : capacity - (capacity * (8 - kShortEighths) + 7) / 8;
}
bool mostly_held(size_t used, size_t capacity) { return used >= most_of(capacity); }

// Whether room is short under `limit` descriptors. Mutex held.
bool room_short(const Admission& admission, Clock::time_point now, size_t limit) {
    return now < admission.short_until || mostly_held(admission.connections, admission.max_connections) ||
           mostly_held(admission.descriptors, descriptor_part(limit, admission.rules));
}

// While room is short, closes the connections that have waited on their
// client for `overdue` seconds (first_byte_seconds()). Mutex held.
void close_overdue(Admission& admission, Clock::time_point now, size_t limit, double overdue) {
    if (admission.waiting.empty() || !room_short(admission, now, limit)) return;
    for (auto it = admission.waiting.begin(); it != admission.waiting.end();) {
        Admitted* c = *it++;
        if (seconds_between(c->since, now) < overdue) break;  // the others have waited less
        if (!nothing_unread(c->fd)) continue;
        std::string why = "timed out: nothing" + std::string(c->sent ? " more" : "") + " received within " +
                          seconds_text(overdue) + " s while " + admission.rules.holders +
                          " held nearly all the server admits";
        close_waiting(admission, *c, std::move(why), false);
    }
}

// Room is short for the connection the calling thread serves (its request
// found none), so its server's connections past first_byte_timeout go.
void note_room_short() {
    if (Admitted* a = t_admitted) {
        std::lock_guard<std::mutex> lock(a->admission->mutex);
        a->admission->short_until = Clock::now() + kShortLinger;
    }
}

// The refusals' count held back, written once its second has passed. GIL held.
void write_overdue_refusals(py::handle server, Admission& admission) {
    if (std::optional<size_t> held_back = admission.refusals.overdue(monotonic_time()))
        log_msg(server.attr("log"), "error", admission.rules.category,
                held_back_line(refusal_kind(admission.rules), *held_back));
}

Admitted::~Admitted() {
    {
        std::lock_guard<std::mutex> lock(admitted_mutex());
        admitted_by_share().erase(share.get());
    }
    {
        std::lock_guard<std::mutex> lock(admission->mutex);
        admission->descriptors -= descriptors;
        --admission->connections;
        if (closed_for_new) --admission->closing_for_new;
        leave();
    }
    admission->ended.notify_all();
}

std::shared_ptr<ByteShare> admitted_share(std::shared_ptr<Admitted> admitted) {
    {
        std::lock_guard<std::mutex> lock(admitted_mutex());
        admitted_by_share()[admitted->share.get()] = admitted.get();
    }
    // The share handed out keeps the connection alive.
    ByteShare* share = admitted->share.get();
    return std::shared_ptr<ByteShare>(std::move(admitted), share);
}

// Whether the server's serve loop has been asked to stop. GIL held.
bool shutting_down(py::handle server) {
    return py::bool_(py::getattr(server, "_BaseServer__shutdown_request", py::bool_(false)));
}

}  // namespace

NoRoom::NoRoom(const char* what_for, const ByteBudget& budget)
    : std::runtime_error(std::string("no room for ") + what_for + ": " + budget.holders() + " hold their limit of " +
                         std::to_string(budget.limit()) + " bytes") {}

size_t descriptor_part(size_t limit, const AdmissionRules& rules) {
    const size_t work = std::max(kWorkDescriptors, limit / 4);
    return limit > work ? (limit - work) * rules.descriptor_percent / 100 : 0;
}

void make_admission(py::handle server, AdmissionRules rules) {
    // Once a process: the fork thread takes its arena before the arenas are
    // shared. (A flag, not a static's guard: the fork thread's start lets go
    // of the GIL, and a server made meanwhile must not wait on the guard
    // with the GIL held.)
    static std::atomic<bool> shared{false};
    if (!shared.exchange(true)) {
        start_fork_thread();
        share_arenas();
    }
    auto admission = std::make_shared<Admission>();
    const size_t steps_percent = rules.growth_percent - std::min(rules.growth_percent, rules.read_percent);
    admission->budget =
        ByteBudget::make(rules.limit, rules.limit / 100 * (100 - rules.work_percent),
                         rules.limit / 100 * (rules.work_percent - rules.growth_percent), rules.holders,
                         rules.limit / 100 * steps_percent);
    admission->max_connections = rules.connection_share
                                     ? rules.limit / rules.connection_share * rules.connections_percent / 100
                                     : std::numeric_limits<size_t>::max();
    admission->budget->hand_back_every(rules.limit / kHandBackParts, [] {
        // Shares go back with or without the interpreter's lock.
        if (!PyGILState_Check()) return return_free_blocks();
        py::gil_scoped_release nogil;
        return_free_blocks();
    });
    admission->rules = std::move(rules);
    if (!admissions().put_while_alive(server, admission)) admissions().put(server, admission);
}

void accept_on_first_bytes(int listening) {
#ifdef TCP_DEFER_ACCEPT
    const int seconds = std::max(1, static_cast<int>(std::ceil(give_way_seconds())));
    (void)::setsockopt(listening, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
#else
    (void)listening;
#endif
}

std::shared_ptr<ByteShare> admit(py::handle server, py::handle request) {
    std::shared_ptr<Admission> admission = admissions().find(server);
    if (!admission) return connection_share();  // made without its set-up
    const AdmissionRules& rules = admission->rules;
    const int fd = request.attr("fileno")().cast<int>();
    const size_t limit = descriptor_limit();
    // A descriptor is the lowest one free: past it, nearly all are taken.
    if (fd < 0 || static_cast<size_t>(fd) + kLastDescriptors >= limit) {
        refuse(server, request, *admission,
               "no room for another connection: the process holds nearly all of its " + std::to_string(limit) +
                   " descriptors");
        return nullptr;
    }
    const size_t part = descriptor_part(limit, rules);
    const double give_way = give_way_seconds(), overdue = first_byte_seconds();
    const auto wait = time_limit_duration(give_way);
    const auto accepted = Clock::now();
    std::shared_ptr<ByteShare> share;
    std::string refused;
    // Only a connection whose request has come whole may take the room kept
    // beyond most of it, have another closed for it, or wait for room. One
    // whose request has not is refused once the rest is late, at once while
    // room has been short for that long already.
    Arrived sent = Arrived::Nothing;
    bool closed_one = false;
    for (;;) {
        const auto now = Clock::now();
        if (sent != Arrived::Whole) sent = sent_so_far(fd, admission->peeked.get());
        {
            std::lock_guard<std::mutex> lock(admission->mutex);
            const bool whole = sent == Arrived::Whole;
            const size_t slots = whole ? admission->max_connections : most_of(admission->max_connections);
            const size_t fds = whole ? part : most_of(part);
            const bool slot = admission->connections < slots;
            const bool descriptors = admission->descriptors + rules.descriptors_per_connection <= fds;
            if (slot && descriptors) share = admission->budget->take(rules.connection_share);
            std::optional<Clock::time_point>& full_since = admission->full_since[whole];
            if (share) {
                ++admission->connections;
                admission->descriptors += rules.descriptors_per_connection;
                if (!closed_one) full_since.reset();  // room came by itself
                break;
            }
            admission->short_until = now + kShortLinger;
            if (!full_since) full_since = now;
            // The one closed for a new connection ends within moments.
            if (admission->closing_for_new == 0) {
                if (whole && close_for_new_connection(*admission, now, give_way)) {
                    closed_one = true;
                } else {
                    // A whole request waits for a connection waiting on its
                    // client to have been silent long enough, otherwise (as
                    // long as room has been short) for room to come; the
                    // others, for the rest of their request.
                    const auto until = !whole                        ? *full_since + kRestGrace
                                       : !admission->waiting.empty() ? std::max(accepted, *full_since) + wait
                                                                     : *full_since + wait;
                    if (now >= until) {
                        const std::string kept = whole ? "" : ", the rest kept for requests that have come whole";
                        if (!descriptors)
                            refused = "no room for another connection: " + rules.holders + " hold " +
                                      std::to_string(admission->descriptors) + " of their part of " +
                                      std::to_string(part) + " of the process's " + std::to_string(limit) +
                                      " descriptors" + kept;
                        else if (!slot)
                            refused = "no room for another connection: " + rules.holders + " are " +
                                      std::to_string(admission->connections) + " of the " +
                                      std::to_string(admission->max_connections) + " the server admits at once" +
                                      kept;
                        else
                            refused = NoRoom("another connection", *admission->budget).what();
                        break;
                    }
                }
            } else if (now >= accepted + 2 * wait + std::chrono::seconds(1)) {
                refused = NoRoom("another connection", *admission->budget).what();
                break;
            }
        }
        {
            // Waits for a connection to end, closing those overdue meanwhile.
            py::gil_scoped_release nogil;
            std::unique_lock<std::mutex> lock(admission->mutex);
            admission->ended.wait_for(lock, kWaitSlice);
            close_overdue(*admission, Clock::now(), limit, overdue);
        }
        // The serve loop's tick, which this wait holds up.
        write_overdue_refusals(server, *admission);
        write_overdue_failures(server);
        if (shutting_down(server)) {
            refuse(server, request, *admission, "");
            return nullptr;
        }
    }
    if (!refused.empty()) {
        refuse(server, request, *admission, refused);
        return nullptr;
    }
    auto admitted = std::make_shared<Admitted>();
    admitted->admission = admission;
    admitted->share = std::move(share);
    admitted->descriptors = rules.descriptors_per_connection;
    {
        std::lock_guard<std::mutex> lock(admission->mutex);
        admitted->fd = fd;
        admitted->wait_from(accepted);
    }
    return admitted_share(std::move(admitted));
}

void admission_actions(py::handle server) {
    std::shared_ptr<Admission> admission = admissions().find(server);
    if (!admission) return;
    {
        const size_t limit = descriptor_limit();
        const double overdue = first_byte_seconds();
        std::lock_guard<std::mutex> lock(admission->mutex);
        close_overdue(*admission, Clock::now(), limit, overdue);
    }
    write_overdue_refusals(server, *admission);
}

void request_progress() {
    Admitted* admitted = t_admitted;
    if (!admitted) return;
    std::lock_guard<std::mutex> lock(admitted->admission->mutex);
    if (admitted->closed) throw ConnectionClosed(*admitted->closed);
    admitted->sent = true;
    if (admitted->listed) admitted->wait_from(Clock::now());
}

void request_read() {
    Admitted* admitted = t_admitted;
    if (!admitted) return;
    std::lock_guard<std::mutex> lock(admitted->admission->mutex);
    if (admitted->closed) throw ConnectionClosed(*admitted->closed);
    admitted->leave();
}

void connection_closing(py::handle server, int fd) {
    if (Admitted* admitted = t_admitted) {
        std::lock_guard<std::mutex> lock(admitted->admission->mutex);
        admitted->leave();
        return;
    }
    // Not from the thread that serves it (a thread that could not be
    // started): found by its descriptor, which is about to be another's.
    std::shared_ptr<Admission> admission = admissions().find(server);
    if (!admission || fd < 0) return;
    std::lock_guard<std::mutex> lock(admission->mutex);
    for (Admitted* c : admission->waiting)
        if (c->fd == fd) {
            c->leave();
            return;
        }
}

void settle_descriptors(size_t count) {
    Admitted* admitted = t_admitted;
    if (!admitted) return;
    {
        std::lock_guard<std::mutex> lock(admitted->admission->mutex);
        if (count >= admitted->descriptors) return;
        admitted->admission->descriptors -= admitted->descriptors - count;
        admitted->descriptors = count;
    }
    admitted->admission->ended.notify_all();
}

ServingShare::ServingShare(std::shared_ptr<ByteShare> share) {
    {
        std::lock_guard<std::mutex> lock(admitted_mutex());
        auto found = admitted_by_share().find(share.get());
        t_admitted = found == admitted_by_share().end() ? nullptr : found->second;
    }
    t_share = std::move(share);
}
ServingShare::~ServingShare() {
    t_admitted = nullptr;
    t_share.reset();
}

std::shared_ptr<ByteShare> connection_share() {
    if (t_share) return t_share;
    static auto* unlimited = new std::shared_ptr<ByteBudget>(
        ByteBudget::make(std::numeric_limits<size_t>::max(), 0));  // never destroyed
    return (*unlimited)->take(0);
}

void cover_request(ByteShare& share, size_t capacity, size_t more) {
    if (share.cover(kThreadShare + capacity + more)) return;
    note_room_short();
    throw NoRoom("the request", share.budget());
}

std::chrono::steady_clock::duration room_wait() { return time_limit_duration(kRoomWait * settings().wait_scale); }

void cover_reading(ByteShare& share, size_t capacity, std::chrono::steady_clock::duration wait) {
    if (share.cover(kThreadShare + capacity)) return;
    note_room_short();
    // While it waits for room, the connection does not wait on its client.
    Admitted* admitted = t_admitted;
    bool was_listed = false;
    if (admitted) {
        std::lock_guard<std::mutex> lock(admitted->admission->mutex);
        was_listed = admitted->listed;
        admitted->leave();
    }
    const bool covered = share.cover(kThreadShare + capacity, std::chrono::steady_clock::now() + wait);
    if (admitted && was_listed) {
        std::lock_guard<std::mutex> lock(admitted->admission->mutex);
        if (!admitted->closed) admitted->wait_from(Clock::now());
    }
    if (!covered) throw NoRoom("the request", share.budget());
}

void settle_request(ByteShare& share, size_t held) {
    if (share.settle(kThreadShare + held)) return;
    note_room_short();
    const auto until = std::chrono::steady_clock::now() + room_wait();
    bool settled;
    {
        py::gil_scoped_release nogil;
        settled = share.settle(kThreadShare + held, until);
    }
    if (!settled) throw NoRoom("the request", share.budget());
}

}  // namespace orv::core
