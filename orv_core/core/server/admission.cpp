#include "orv_core/core/server/admission.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "orv_core/core/bounds/large_blocks.hpp"
#include "orv_core/core/bounds/protocol.hpp"
#include "orv_core/core/settings/clock.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/settings/time_limit.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/state/message_rate.hpp"
#include "orv_core/core/state/per_server.hpp"

namespace orv::core {

namespace {

// Refusals come as fast as a client can connect: they are logged at most
// once in this time (seconds), with their count.
constexpr double kRefusalLogInterval = 10;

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
    // Touched by the accept loop only.
    MessageRate refusals{kRefusalLogInterval};
    // The descriptors its connections hold, and those that have sent
    // nothing yet, oldest first.
    std::mutex mutex;
    size_t descriptors = 0;
    std::list<Admitted*> silent;
};

// One admitted connection, alive as long as its share.
struct Admitted {
    enum class State { Silent, Sending, Evicted };
    std::shared_ptr<Admission> admission;
    std::shared_ptr<ByteShare> share;
    // Guarded by admission->mutex. The descriptor is open while the
    // connection is listed as silent: it leaves the list before it is
    // closed.
    int fd = -1;
    size_t descriptors = 0;
    State state = State::Sending;  // Silent once listed
    std::list<Admitted*>::iterator listed;

    ~Admitted();
    // No longer one that a new connection may close. Mutex held.
    void leave() {
        if (state != State::Silent) return;
        admission->silent.erase(listed);
        state = State::Sending;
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

void refuse(py::handle server, py::handle request, Admission& admission, const std::string& reason) {
    // The reply fits any socket's buffer: it is written without a wait, or
    // not at all.
    int fd = request.attr("fileno")().cast<int>();
    if (fd >= 0) (void)::send(fd, kDynErrResponse.data(), kDynErrResponse.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    server.attr("shutdown_request")(request);

    std::optional<size_t> held_back = admission.refusals.admit(monotonic_time());
    if (!held_back) return;
    std::string error =
        reason + " (connections refused since the last message: " + std::to_string(*held_back + 1) + ")";
    log_msg(server.attr("log"), "error", admission.rules.category, fmt(admission.rules.refusal_template, {error}));
}

// Whether the kernel holds nothing from the client of `fd` yet (no byte, no
// end). Mutex held.
bool silent_so_far(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Closes the oldest connection that has sent nothing; it is handed back for
// the new one to take over its share and its descriptors, or null when there
// is none. Mutex held.
Admitted* evict_oldest_silent(Admission& admission) {
    while (!admission.silent.empty()) {
        Admitted* oldest = admission.silent.front();
        if (!silent_so_far(oldest->fd)) {
            oldest->leave();  // it has sent: its thread reads it
            continue;
        }
        oldest->leave();
        oldest->state = Admitted::State::Evicted;
        // Its thread wakes, finds itself closed, and ends.
        ::shutdown(oldest->fd, SHUT_RDWR);
        return oldest;
    }
    return nullptr;
}

Admitted::~Admitted() {
    {
        std::lock_guard<std::mutex> lock(admitted_mutex());
        admitted_by_share().erase(share.get());
    }
    std::lock_guard<std::mutex> lock(admission->mutex);
    admission->descriptors -= descriptors;
    leave();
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

}  // namespace

NoRoom::NoRoom(const char* what_for, const ByteBudget& budget)
    : std::runtime_error(std::string("no room for ") + what_for + ": " + budget.holders() + " hold their limit of " +
                         std::to_string(budget.limit()) + " bytes") {}

ConnectionEvicted::ConnectionEvicted(const std::string& holders)
    : std::runtime_error("closed for a new connection: it had sent nothing while " + holders +
                         " held all the server admits") {}

size_t descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return size_t{1} << 30;
    return static_cast<size_t>(limit.rlim_cur);
}

size_t descriptor_part(size_t limit, const AdmissionRules& rules) {
    const size_t work = std::max(kWorkDescriptors, limit / 4);
    return limit > work ? (limit - work) * rules.descriptor_percent / 100 : 0;
}

void make_admission(py::handle server, AdmissionRules rules) {
    static const bool shared = (share_arenas(), true);  // once a process
    (void)shared;
    auto admission = std::make_shared<Admission>();
    const size_t steps_percent = rules.growth_percent - std::min(rules.growth_percent, rules.read_percent);
    admission->budget =
        ByteBudget::make(rules.limit, rules.limit / 100 * (100 - rules.work_percent),
                         rules.limit / 100 * (rules.work_percent - rules.growth_percent), rules.holders,
                         rules.limit / 100 * steps_percent);
    admission->budget->hand_back_every(rules.limit / kHandBackParts, [] {
        // Shares go back with or without the interpreter's lock.
        if (!PyGILState_Check()) return return_free_blocks();
        py::gil_scoped_release nogil;
        return_free_blocks();
    });
    admission->rules = std::move(rules);
    if (!admissions().put_while_alive(server, admission)) admissions().put(server, admission);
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
    auto admitted = std::make_shared<Admitted>();
    admitted->admission = admission;
    std::string refused;
    {
        std::lock_guard<std::mutex> lock(admission->mutex);
        const bool descriptors = admission->descriptors + rules.descriptors_per_connection <= part;
        if (descriptors) admitted->share = admission->budget->take(rules.connection_share);
        if (admitted->share) {
            admitted->descriptors = rules.descriptors_per_connection;
            admission->descriptors += admitted->descriptors;
        } else if (Admitted* evicted = evict_oldest_silent(*admission)) {
            // The new connection takes over what the closed one held.
            admitted->share = admission->budget->take_over(*evicted->share);
            std::swap(admitted->descriptors, evicted->descriptors);
        } else if (!descriptors) {
            refused = "no room for another connection: " + rules.holders + " hold their part of " +
                      std::to_string(part) + " of the process's " + std::to_string(limit) + " descriptors";
        } else {
            refused = NoRoom("another connection", *admission->budget).what();
        }
        if (refused.empty()) {
            admitted->fd = fd;
            admitted->state = Admitted::State::Silent;
            admitted->listed = admission->silent.insert(admission->silent.end(), admitted.get());
        }
    }
    if (!refused.empty()) {
        refuse(server, request, *admission, refused);
        return nullptr;
    }
    return admitted_share(std::move(admitted));
}

void first_bytes_arrived() {
    Admitted* admitted = t_admitted;
    if (!admitted) return;
    std::lock_guard<std::mutex> lock(admitted->admission->mutex);
    if (admitted->state == Admitted::State::Evicted) throw ConnectionEvicted(admitted->admission->rules.holders);
    admitted->leave();
}

void connection_closing() {
    Admitted* admitted = t_admitted;
    if (!admitted) return;
    std::lock_guard<std::mutex> lock(admitted->admission->mutex);
    admitted->leave();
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
    if (!share.cover(kThreadShare + capacity + more)) throw NoRoom("the request", share.budget());
}

std::chrono::steady_clock::duration room_wait() { return time_limit_duration(kRoomWait * settings().wait_scale); }

void cover_reading(ByteShare& share, size_t capacity, std::chrono::steady_clock::duration wait) {
    if (!share.cover(kThreadShare + capacity, std::chrono::steady_clock::now() + wait))
        throw NoRoom("the request", share.budget());
}

void settle_request(ByteShare& share, size_t held) {
    if (share.settle(kThreadShare + held)) return;
    const auto until = std::chrono::steady_clock::now() + room_wait();
    bool settled;
    {
        py::gil_scoped_release nogil;
        settled = share.settle(kThreadShare + held, until);
    }
    if (!settled) throw NoRoom("the request", share.budget());
}

}  // namespace orv::core
