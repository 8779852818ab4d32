#include "orv_core/ml_service/worker_pool.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orv_core/core/files/files.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/processes/fd_passing.hpp"
#include "orv_core/core/processes/fork_thread.hpp"
#include "orv_core/core/processes/lifetime.hpp"
#include "orv_core/core/processes/poll.hpp"
#include "orv_core/core/processes/process.hpp"
#include "orv_core/core/processes/unique_fd.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/state/per_server.hpp"
#include "orv_core/core/state/shared_calls.hpp"
#include "orv_core/core/state/state.hpp"
#include "orv_core/ml_service/worker_template.hpp"

namespace orv::ml_service {

namespace {

// A pidfd: its process has ended; a worker's channel: its ready byte is there.
bool readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// A worker forked ahead, as its template handed it over; its descriptors
// close when it goes.
struct Waiting {
    pid_t pid;
    core::UniqueFd channel;
    core::UniqueFd reply;
    core::ChildPidfd pidfd;  // a stop of the service ends it too
    core::UniqueFd status;
};

class PooledWorker : public Worker {
public:
    explicit PooledWorker(Waiting w)
        : channel_(std::move(w.channel)), pidfd_(std::move(w.pidfd)), status_(std::move(w.status)),
          queue_(std::move(w.reply)) {}

    // Hands the request over. Throws the interpreter's OSError when the
    // worker is gone.
    void hand_over(std::string_view request) {
        int err = 0;
        {
            py::gil_scoped_release nogil;
            if (!send_request(channel_.get(), request)) err = errno ? errno : EPIPE;
        }
        if (err) core::raise_os_error(err);
    }

    // The worker writes its exit code on the channel as its last act, so its
    // end is seen without waiting for the system to take its memory down; a
    // worker killed before that is reported by the template.
    std::optional<int> wait_until(Clock::time_point deadline) override {
        if (exit_code_) return exit_code_;
        py::gil_scoped_release nogil;
        try {
            return wait_for_exit_code(deadline);
        } catch (const core::PollError&) {
            terminate();  // a worker that cannot be watched is not left to run
            throw;
        } catch (const core::SharedStateLost&) {
            terminate();
            throw;
        }
    }

    void terminate() override {
        if (!exit_code_) core::signal_pidfd(pidfd_.get(), SIGTERM);
    }

    py::object reply() const override { return queue_.first(); }

private:
    core::UniqueFd channel_;
    core::ChildPidfd pidfd_;
    core::UniqueFd status_;
    ReplyQueue queue_;
    bool ready_ = false;  // its ready byte has been read
    std::optional<int> exit_code_;

    // Nothing at the deadline. Throws PollError, or SharedStateLost at the loss.
    std::optional<int> wait_for_exit_code(Clock::time_point deadline) {
        int32_t code = 0;
        for (;;) {
            pollfd ends[3] = {{channel_.get(), POLLIN, 0},
                              {pidfd_.get(), POLLIN, 0},
                              {core::shared_state_lost_fd(), POLLIN, 0}};
            if (core::poll_until(ends, 3, deadline) == core::PollResult::TimedOut) return std::nullopt;
            if (!ends[0].revents && !ends[1].revents) throw core::SharedStateLost();
            if (!ends[0].revents) break;
            if (!ready_) {
                char byte = 0;
                ready_ = ::recv(channel_.get(), &byte, 1, 0) == 1;
                if (ready_) continue;
            } else if (::recv(channel_.get(), &code, sizeof code, MSG_WAITALL) == sizeof code) {
                exit_code_ = code;
                return exit_code_;
            }
            break;
        }
        pollfd status{status_.get(), POLLIN, 0};
        if (core::poll_until(status, deadline) == core::PollResult::TimedOut) return std::nullopt;
        if (::read(status_.get(), &code, sizeof code) != sizeof code)
            throw std::runtime_error("the analysis worker ended and its exit code is unknown");
        exit_code_ = code;
        return exit_code_;
    }
};

class Pool {
public:
    // Forks the first template and asks it for the pool's first workers.
    // The template is forked on the fork thread (fork_thread.hpp), so that
    // it and its workers allocate in that thread's arena, not among what the
    // start-up left; the GIL is let go meanwhile, and a handler that finds
    // the pool before its template is there forks its worker itself. GIL held.
    void start(py::handle server) {
        std::array<core::UniqueFd, 2> sv = core::make_socket_pair(SOCK_SEQPACKET | SOCK_CLOEXEC);
        if (!sv[0]) core::raise_os_error(errno);
        pid_t pid = -1;
        core::ChildPidfd process;
        core::on_fork_thread([&] {
            core::interp::multiprocessing_flush_std_streams();
            core::ChildStart start;
            pid = core::interp::os_fork().cast<pid_t>();
            // A template ends when its control socket closes, with the
            // service or this pool. Only the service holds this end: every
            // child it forks closes what it inherited of the service's.
            if (pid == 0) {
                core::ChildStart::in_child();
                sv[0].reset();
                run_template(std::move(sv[1]), py::reinterpret_borrow<py::object>(server));
            }
            process = core::ChildPidfd::of(pid);
        });
        sv[1].reset();
        std::lock_guard<std::mutex> lock(mutex_);
        template_ = pid;
        template_process_ = std::move(process);
        int control = sv[0].get();
        controls_.push_back({std::move(sv[0]), {}});
        long processors = core::shared().cpu_count;
        max_ = static_cast<int>(2 * processors);
        wanted_ = std::min(2, max_);
        // One template forks about as fast as workers on three or four
        // processors run; the first copies itself for the others.
        for (long i = 1; i < processors / kProcessorsPerTemplate; ++i) ask_template(control, kForkTemplate);
        ask(wanted_);
    }

    ~Pool() {
        controls_.clear();  // the templates end, and with their channels closed the waiting workers
        waiting_.clear();
        py::gil_scoped_release nogil;
        if (template_ > 0) end_first_template();
    }

    // No template is left, after at least one worker came from them: a new
    // pool is worth making. (A pool whose templates never gave a worker is
    // kept, and its requests' workers are forked by their handlers.)
    bool worth_replacing() {
        std::lock_guard<std::mutex> lock(mutex_);
        reap_ended_template();
        return controls_.empty() && delivered_;
    }

    // A waiting worker; nothing when no template is left, none came within
    // the take limit (templates still being prepared, or templates that gave
    // workers before and have stopped answering, which are then ended, so
    // that the next request makes a new pool) or by `deadline`, or the shared
    // state is lost. Throws the interpreter's OSError when a template could
    // not fork one. GIL held.
    std::unique_ptr<PooledWorker> take(Worker::Clock::time_point deadline) {
        int error = 0;
        std::unique_ptr<PooledWorker> worker;
        {
            py::gil_scoped_release nogil;
            worker = take_waiting(error, deadline);
        }
        if (error) core::raise_os_error(error);
        return worker;
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr long kProcessorsPerTemplate = 4;
    static constexpr double kTakeLimitSeconds = 10;
    // How long a closing pool waits for its first template to end by itself.
    static constexpr double kTemplateEndSeconds = 2;
    pid_t template_ = -1;        // the first template, this process's child
    core::ChildPidfd template_process_;  // its pidfd: a stop of the service ends it
    int wanted_ = 0, max_ = 0;   // workers kept waiting, and their most
    std::mutex mutex_;           // guards what follows; never held across a fork (the service forks no worker)
    std::condition_variable changed_;
    // One per template: its control socket and, for a template the first
    // one forked, its pidfd, so that a stop of the service ends it too (it
    // ends with the first one otherwise). Both go when the socket is found
    // closed.
    struct TemplateLink {
        core::UniqueFd control;
        core::ChildPidfd process;
    };
    std::vector<TemplateLink> controls_;
    size_t next_ = 0;            // the template asked next
    std::deque<Waiting> waiting_;
    std::deque<int> errors_;
    bool reading_ = false, delivered_ = false;

    static void ask_template(int control, int32_t n) { ::send(control, &n, sizeof n, MSG_NOSIGNAL); }
    void ask(int32_t n) {
        if (!controls_.empty()) ask_template(controls_[next_++ % controls_.size()].control.get(), n);
    }

    // Reads what the templates have sent (mutex not held); returns early at
    // the loss of the shared state. Throws PollError.
    void receive(const std::vector<int>& controls, std::deque<Waiting>& workers, std::deque<int>& errors,
                 std::vector<TemplateLink>& added, std::vector<int>& gone, Clock::time_point until) {
        std::vector<pollfd> fds;
        for (int fd : controls) fds.push_back({fd, POLLIN, 0});
        fds.push_back({core::shared_state_lost_fd(), POLLIN, 0});
        if (core::poll_until(fds.data(), fds.size(), until) == core::PollResult::TimedOut) return;
        fds.pop_back();
        for (const pollfd& p : fds) {
            if (!p.revents) continue;
            ControlMessage m{};
            std::vector<core::UniqueFd> received;
            if (core::receive_message(p.fd, &m, sizeof m, received, kWorkerFds) != sizeof m) {
                gone.push_back(p.fd);
            } else if (m.pid > 0 && received.size() == kWorkerFds) {
                workers.push_back({m.pid, std::move(received[0]), std::move(received[1]),
                                   core::ChildPidfd(std::move(received[2])), std::move(received[3])});
            } else if (m.pid < 0 && received.size() == 2) {
                added.push_back({std::move(received[0]), core::ChildPidfd(std::move(received[1]))});
            } else if (m.pid == 0) {
                errors.push_back(m.error);
            }  // descriptors not taken close with `received`
        }
    }

    static Clock::duration take_limit() {
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(kTakeLimitSeconds * core::settings().wait_scale));
    }

    // The templates, stuck: their control sockets closed and the first one
    // killed (those it forked end with it).
    void abandon_templates() {
        controls_.clear();
        if (template_ > 0) ::kill(template_, SIGKILL);  // reaped by the destructor
    }

    // The first template ends once it reads its closed control socket; one
    // that does not within a moment (still preparing, or stuck) is killed,
    // and the templates it forked end with it. The server's close never
    // waits on it for longer.
    void end_first_template() {
        pollfd p{template_process_.get(), POLLIN, 0};
        bool gone = false;
        try {
            gone = template_process_ &&
                   core::poll_until(p, core::deadline_after(kTemplateEndSeconds)) == core::PollResult::Ready;
        } catch (const core::PollError&) {
        }
        if (!gone) ::kill(template_, SIGKILL);
        core::reap_child(template_);
        template_process_.reset();
    }

    // The first template, this process's child, is reaped once it has ended
    // (killed, or failed to prepare), not left defunct until the pool goes.
    // Its control socket, and those of the templates that ended with it, are
    // found closed by the next read.
    void reap_ended_template() {
        if (template_ > 0 && ::waitpid(template_, nullptr, WNOHANG) == template_) {
            template_ = -1;
            template_process_.reset();
        }
    }

    std::unique_ptr<PooledWorker> take_waiting(int& error, Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto until = std::min(Clock::now() + take_limit(), deadline);
        if (waiting_.empty() && wanted_ < max_) {
            ++wanted_;  // demand outran the pool: keep one more waiting
            ask(1);
        }
        for (;;) {
            // A worker ready for its request first; one still starting otherwise.
            auto ready = std::find_if(waiting_.begin(), waiting_.end(),
                                      [](const Waiting& w) { return readable_now(w.channel.get()); });
            while (!waiting_.empty()) {
                auto it = ready != waiting_.end() ? ready : waiting_.begin();
                Waiting w = std::move(*it);
                waiting_.erase(it);
                ready = waiting_.end();
                if (!readable_now(w.pidfd.get())) {
                    delivered_ = true;
                    ask(1);  // its replacement
                    return std::make_unique<PooledWorker>(std::move(w));
                }
                ask(1);  // it has ended: its descriptors close with `w`
            }
            if (!errors_.empty()) {
                error = errors_.front();
                errors_.pop_front();
                return nullptr;
            }
            if (controls_.empty() || core::shared_state_lost()) return nullptr;
            if (Clock::now() >= until) {
                // Templates that could not give a worker within the take
                // limit are stuck; one cut short by the request's own
                // deadline may not be.
                if (delivered_ && until < deadline) abandon_templates();
                return nullptr;
            }
            if (reading_) {
                changed_.wait_until(lock, until);
                continue;
            }
            reading_ = true;
            std::vector<int> controls, gone;
            for (const TemplateLink& c : controls_) controls.push_back(c.control.get());
            std::vector<TemplateLink> added;
            std::deque<Waiting> workers;
            std::deque<int> errors;
            int wait_error = 0;
            lock.unlock();
            try {
                receive(controls, workers, errors, added, gone, until);
            } catch (const core::PollError& e) {
                wait_error = e.error;
            }
            lock.lock();
            reading_ = false;
            if (wait_error) {
                changed_.notify_all();
                // Sockets that another handler closed under this wait, as it
                // abandoned the templates, are no fault of the wait.
                if (controls_.empty()) return nullptr;
                // Templates that cannot be heard give no worker: they are
                // ended, as stuck ones are, and this request fails with the
                // cause (the next one goes on without them).
                abandon_templates();
                error = wait_error;
                return nullptr;
            }
            std::move(workers.begin(), workers.end(), std::back_inserter(waiting_));
            errors_.insert(errors_.end(), errors.begin(), errors.end());
            std::move(added.begin(), added.end(), std::back_inserter(controls_));
            for (int fd : gone)
                controls_.erase(std::remove_if(controls_.begin(), controls_.end(),
                                               [fd](const TemplateLink& c) { return c.control.get() == fd; }),
                                controls_.end());
            changed_.notify_all();
        }
    }
};

core::PerServer<Pool>& pools() {
    static auto* all = new core::PerServer<Pool>();  // never destroyed
    return *all;
}

std::shared_ptr<Pool> pool_of(py::handle server) {
    std::shared_ptr<Pool> pool = pools().find(server);
    if (pool && !pool->worth_replacing()) return pool;
    pools().take(server);
    // Kept before its template is forked (which lets go of the GIL), so that
    // a handler that comes meanwhile makes no second one.
    pool = std::make_shared<Pool>();
    pools().put(server, pool);
    try {
        pool->start(server);
    } catch (...) {
        if (pools().find(server) == pool) pools().take(server);  // the next request tries again
        throw;
    }
    return pool;
}

}  // namespace

std::unique_ptr<Worker> start_worker(py::handle server, const Handover& h, Worker::Clock::time_point deadline) {
    reap_given_up_workers();
    py::object body = replaced_worker_body();
    std::unique_ptr<PooledWorker> worker = pool_of(server)->take(deadline);
    if (!worker && core::shared_state_lost()) throw core::SharedStateLost();
    if (!worker) {
        // No template to give one: this request's worker is forked now,
        // with the request's texts as the worker receives them.
        zones_as_texts(h.jdata);
        return std::make_unique<ForkedWorker>(body ? body : worker_body(), body_arguments(h));
    }
    py::bytes request = encode_handover(h, body);
    worker->hand_over(std::string_view(request));
    return worker;
}

void close_worker_pool(py::handle server) { pools().take(server); }

}  // namespace orv::ml_service
