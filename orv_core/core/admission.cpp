/*
 * Admits a server's connections against a byte budget. make_admission builds the budget from the
 * server's rules, and admit takes each connection's share from it or refuses the connection with
 * an error reply and a rate-limited log. ServingShare makes that share the serving thread's own,
 * and cover_request, cover_reading and settle_request charge it. A thread with no share, or a
 * server made without make_admission, draws from a budget with no practical limit.
 */
#include "orv_core/core/admission.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include "orv_core/core/clock.hpp"
#include "orv_core/core/log.hpp"
#include "orv_core/core/message_rate.hpp"
#include "orv_core/core/per_server.hpp"
#include "orv_core/core/protocol.hpp"
#include "orv_core/core/settings.hpp"
#include "orv_core/core/time_limit.hpp"

namespace orv::core {

namespace {

// Refusals come as fast as a client can connect: they are logged at most
// once in this time (seconds), with their count.
constexpr double kRefusalLogInterval = 10;

// A server's rules and the one budget that all its connections take their shares from.
struct Admission {
    AdmissionRules rules;
    std::shared_ptr<ByteBudget> budget;
    // Touched by the accept loop only.
    MessageRate refusals{kRefusalLogInterval};
};

PerServer<Admission>& admissions() {
    static auto* all = new PerServer<Admission>();  // never destroyed
    return *all;
}

// The share of the connection the calling thread serves.
thread_local std::shared_ptr<ByteShare> t_share;

void refuse(py::handle server, py::handle request, Admission& admission) {
    // The reply fits any socket's buffer: it is written without a wait, or
    // not at all.
    int fd = request.attr("fileno")().cast<int>();
    // The reply goes only to a valid descriptor; MSG_NOSIGNAL keeps a vanished peer from raising
    // SIGPIPE, and a failed send is ignored because the connection is shut down either way.
    if (fd >= 0) (void)::send(fd, kDynErrResponse.data(), kDynErrResponse.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    server.attr("shutdown_request")(request);

    // Inside the interval admit gives nothing and the refusal is only counted; otherwise it gives
    // the count held back, and this refusal is added: 4 held back are logged as 5.
    std::optional<size_t> held_back = admission.refusals.admit(monotonic_time());
    if (!held_back) return;
    std::string error = NoRoom("another connection", *admission.budget).what();
    error += " (connections refused since the last message: " + std::to_string(*held_back + 1) + ")";
    log_msg(server.attr("log"), "error", admission.rules.category, fmt(admission.rules.refusal_template, {error}));
}

}  // namespace

NoRoom::NoRoom(const char* what_for, const ByteBudget& budget)
    : std::runtime_error(std::string("no room for ") + what_for + ": " + budget.holders() + " hold their limit of " +
                         std::to_string(budget.limit()) + " bytes") {}

void make_admission(py::handle server, AdmissionRules rules) {
    auto admission = std::make_shared<Admission>();
    // The limit is split in whole hundredths: limit 1000, work 60, growth 20, read 10 give 1000,
    // 400, 400, holders, 100; a limit below 100 makes every part 0.
    admission->budget =
        ByteBudget::make(rules.limit, rules.limit / 100 * (100 - rules.work_percent),
                         rules.limit / 100 * (rules.work_percent - rules.growth_percent), rules.holders,
                         rules.limit / 100 * (rules.growth_percent - std::min(rules.growth_percent, rules.read_percent)));
    admission->rules = std::move(rules);
    if (!admissions().put_while_alive(server, admission)) admissions().put(server, admission);
}

std::shared_ptr<ByteShare> admit(py::handle server, py::handle request) {
    std::shared_ptr<Admission> admission = admissions().find(server);
    if (!admission) return connection_share();  // made without its set-up
    std::shared_ptr<ByteShare> share = admission->budget->take(admission->rules.connection_share);
    // A null share means the budget had no room for the connection: it is answered and shut down
    // here, and the null return tells the caller.
    if (!share) refuse(server, request, *admission);
    return share;
}

// The share stays in the thread-local only for this object's lifetime, so a later connection on
// the same thread never charges an earlier budget.
ServingShare::ServingShare(std::shared_ptr<ByteShare> share) { t_share = std::move(share); }
ServingShare::~ServingShare() { t_share.reset(); }

std::shared_ptr<ByteShare> connection_share() {
    if (t_share) return t_share;
    static auto* unlimited = new std::shared_ptr<ByteBudget>(
        ByteBudget::make(std::numeric_limits<size_t>::max(), 0));  // never destroyed
    // Each call takes a fresh zero share of a budget whose limit is the largest size_t.
    return (*unlimited)->take(0);
}

void cover_request(ByteShare& share, size_t capacity, size_t more) {
    // Every cover also counts kThreadShare for the serving thread, besides the buffer's capacity
    // and the extra bytes.
    if (!share.cover(kThreadShare + capacity + more)) throw NoRoom("the request", share.budget());
}

std::chrono::steady_clock::duration room_wait() { return time_limit_duration(kRoomWait * settings().wait_scale); }

void cover_reading(ByteShare& share, size_t capacity, std::chrono::steady_clock::duration wait) {
    // Unlike cover_request, this may wait up to the given time for room before failing.
    if (!share.cover(kThreadShare + capacity, std::chrono::steady_clock::now() + wait))
        throw NoRoom("the request", share.budget());
}

void settle_request(ByteShare& share, size_t held) {
    // The first try does not wait; only the waiting retry releases the GIL, so other Python
    // threads run meanwhile, and the GIL is held again before the throw.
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
