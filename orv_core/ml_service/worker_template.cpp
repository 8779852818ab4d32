#include "orv_core/ml_service/worker_template.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "orv_core/core/files/files.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/processes/fd_passing.hpp"
#include "orv_core/core/processes/lifetime.hpp"
#include "orv_core/core/processes/poll.hpp"
#include "orv_core/core/processes/process.hpp"
#include "orv_core/ml_service/handover.hpp"
#include "orv_core/ml_service/manager_connection.hpp"
#include "orv_core/ml_service/page_probe.hpp"
#include "orv_core/ml_service/warm_up.hpp"
#include "orv_core/ml_service/worker_process.hpp"

namespace orv::ml_service {

namespace {

// Workers take no manager reference (see worker_pool.hpp): their manager
// proxies skip the after-fork step that takes one.
void drop_proxy_references_after_fork() {
    py::object registry = core::interp::multiprocessing_afterfork_registry.get();
    py::object take_reference = core::interp::multiprocessing_base_proxy.get().attr("_after_fork");
    for (py::handle key : py::list(registry.attr("keys")())) {
        py::object func = py::reinterpret_borrow<py::tuple>(key)[2];
        if (func.is(take_reference)) registry.attr("pop")(key, py::none());
    }
}

// The numeric libraries of the models (BLAS, OpenMP) start a pool of threads,
// one per processor, in each fresh process at their first call, and those
// threads spin while they wait. A worker judges one small request, one of
// many at a time: it computes in its own thread.
void single_threaded_numerics() {
    try {
        core::interp::threadpoolctl_threadpool_limits(1);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;  // models without those libraries
    }
}

// A template's stop: SIGTERM (from the service's stop, or an operator's)
// ends the workers and templates it forked first; its children are its own
// to end, not the service's it was copied from.
void end_children_with_template() {
    core::forget_children();
    core::end_children_on(SIGTERM, core::kTemplateStopGrace);
}

// The prepared point, made once in the new template.
void prepare(py::handle server, int control) {
    ::prctl(PR_SET_NAME, "orv-template");
    end_children_with_template();
    ::signal(SIGINT, SIG_IGN);  // a terminal's interrupt is the service's to handle
    drop_proxy_references_after_fork();
    // As in any child of the service: its own manager connection, its own queue state.
    core::interp::multiprocessing_run_after_forkers();
    // Of the service's sockets, pipes and pidfds (its connections, its other
    // children's channels, replies and pidfds) the template keeps none.
    keep_only_own_descriptors({control});
    single_threaded_numerics();
    warm_up(server);
    ::malloc_trim(0);
    core::interp::gc_freeze();
    use_huge_pages();
    learn_used_pages([server] {
        connect_to_manager();
        warm_up(server);
    });
    core::interp::multiprocessing_flush_std_streams();  // workers are forked without it
}

struct Child {
    pid_t pid;
    core::ChildPidfd pidfd;
    core::UniqueFd status;   // where a worker's exit code goes to its handler (none for a template)
    core::UniqueFd manager;  // the manager connection the worker inherited
};

class Template {
public:
    Template(core::UniqueFd control, py::object server) : control_(std::move(control)), server_(std::move(server)) {}

    [[noreturn]] void run() {
        try {
            serve();
        } catch (...) {
        }
        ::_exit(1);  // the service sees its pool broken and forks workers itself
    }

private:
    core::UniqueFd control_;
    py::object server_;
    std::vector<Child> children_;
    // Manager connections at rest, each handed to the next worker: a worker
    // then costs the manager no new connection (a thread and an
    // authentication) and the manager serves a steady set of connections. A
    // connection goes back to this stock only from a worker that exited with
    // code 0 and left nothing unread on it.
    std::vector<core::UniqueFd> idle_connections_;

    core::UniqueFd take_manager_connection() {
        if (idle_connections_.empty()) return open_manager_connection();
        core::UniqueFd fd = std::move(idle_connections_.back());
        idle_connections_.pop_back();
        return fd;
    }

    // In a new child: the descriptors that are the template's alone go.
    void close_template_descriptors() {
        control_.reset();
        children_.clear();
        idle_connections_.clear();
    }

    void serve() {
        for (;;) {
            std::vector<pollfd> fds{{control_.get(), POLLIN, 0}};
            for (const Child& c : children_) fds.push_back({c.pidfd.get(), POLLIN, 0});
            {
                // A failed wait throws: the template ends, and the service
                // finds its pool broken.
                py::gil_scoped_release nogil;
                core::poll_until(fds.data(), fds.size(), std::nullopt);
            }
            for (size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents) reap(fds[i].fd);
            if (fds[0].revents) {
                int32_t wanted = 0;
                ssize_t n = ::recv(control_.get(), &wanted, sizeof wanted, 0);
                if (n <= 0) ::_exit(0);  // the service or its pool is gone
                if (wanted == kForkTemplate) fork_template();
                for (int32_t i = 0; i < wanted; ++i) fork_worker();
            }
        }
    }

    void reap(int pidfd) {
        auto it = std::find_if(children_.begin(), children_.end(),
                               [&](const Child& c) { return c.pidfd.get() == pidfd; });
        int status = 0;
        if (it == children_.end() || ::waitpid(it->pid, &status, WNOHANG) != it->pid) return;
        int32_t code = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
        if (it->status) {
            core::write_all(it->status.get(), reinterpret_cast<const char*>(&code), sizeof code);  // a handler gone: EPIPE
            it->status.reset();
        }
        if (it->manager && code == 0 && connection_at_rest(it->manager.get()))
            idle_connections_.push_back(std::move(it->manager));
        children_.erase(it);  // closes what is left of its descriptors
    }

    void report(const ControlMessage& m, std::initializer_list<int> fds = {}) {
        core::send_message(control_.get(), &m, sizeof m, fds);
    }

    // Forks another template, a copy of this prepared one with its own
    // control socket, so that workers are forked on several processors.
    void fork_template() {
        std::array<core::UniqueFd, 2> pair = core::make_socket_pair(SOCK_SEQPACKET | SOCK_CLOEXEC);
        pid_t pid = -1;
        int err = 0;
        pid_t self = ::getpid();
        core::StopSignalsHeld held;  // until the new template's pidfd is held
        if (!pair[0] || (pid = ::fork()) < 0) err = errno;
        if (pid == 0) {
            held.let_go();
            PyOS_AfterFork_Child();  // as for a worker, see become_worker
            core::end_with_parent(self);  // a first template that is killed takes its copies along
            close_template_descriptors();
            end_children_with_template();
            pair[0].reset();
            control_ = std::move(pair[1]);
            keep_only_own_descriptors({control_.get()});
            return;  // serves on as the new template
        }
        core::ChildPidfd pidfd;
        core::UniqueFd theirs;
        if (!err && (!(pidfd = core::ChildPidfd::of(pid)) || !(theirs = core::pidfd_open(pid))))
            err = end_unwatched_child(pid);
        held.let_go();
        if (!err) {
            report({-pid, 0}, {pair[0].get(), theirs.get()});
            children_.push_back({pid, std::move(pidfd), {}, {}});
        } else {
            report({0, err});
        }
    }  // this side of the new control socket goes: the service has it

    // Forks one worker and hands the service its descriptors. Nothing of the
    // interpreter runs on the template's side of the fork: its heap stays as
    // it is, so the template does not copy its own pages after each fork.
    void fork_worker() {
        core::UniqueFd manager = take_manager_connection();
        std::array<core::UniqueFd, 2> channel = core::make_socket_pair(SOCK_STREAM | SOCK_CLOEXEC), status;
        core::UniqueFd reply;
        pid_t pid = -1;
        int err = 0;
        if (channel[0]) status = core::make_pipe(O_CLOEXEC);
        if (status[0]) reply.reset(::memfd_create("orv-worker-reply", MFD_CLOEXEC));
        core::StopSignalsHeld held;  // until the new worker's pidfd is held
        if (!reply || (pid = ::fork()) < 0) err = errno;
        if (pid == 0) {
            held.let_go();
            become_worker(channel, status, std::move(reply), std::move(manager));
        }
        core::ChildPidfd mine;
        core::UniqueFd theirs;
        if (!err) {
            mine = core::ChildPidfd::of(pid);
            theirs = core::pidfd_open(pid);
            if (!mine || !theirs) err = end_unwatched_child(pid);
        }
        held.let_go();
        if (!err) {
            report({pid, 0}, {channel[0].get(), reply.get(), theirs.get(), status[0].get()});
            children_.push_back({pid, std::move(mine), std::move(status[1]), std::move(manager)});
        } else {
            report({0, err});
            if (manager && pid < 0) idle_connections_.push_back(std::move(manager));  // never handed to a process
        }
    }  // what the service now has copies of goes, as does a killed worker's connection

    // In the new worker, which holds the GIL as the template did.
    [[noreturn]] void become_worker(std::array<core::UniqueFd, 2>& channel, std::array<core::UniqueFd, 2>& status,
                                    core::UniqueFd reply, core::UniqueFd manager) {
        // What is the template's alone (its children's pidfds and status
        // pipes, its control socket) goes before the worker bears its name.
        close_template_descriptors();
        channel[0].reset();
        status[0].reset();
        status[1].reset();
        ::prctl(PR_SET_NAME, kWorkerName);  // from its first moment, not to be taken for a template
        // The start-up below writes many of those pages too, and would
        // otherwise copy them one fault at a time.
        map_pages_ahead();
        // The interpreter's after-fork handling; the template is single-threaded,
        // so nothing its before-fork step would secure is held by another thread.
        PyOS_AfterFork_Child();
        core::forget_children();
        ::signal(SIGTERM, SIG_DFL);  // a worker ends at once when it is stopped
        // A worker outlives its template, if need be: it ends when its channel
        // closes, with the service or its pool, waiting or at work. Its end of
        // the channel and its manager connection are the worker's own until
        // it exits.
        py::object queue = py::cast(std::make_shared<ReplyQueue>(std::move(reply)));
        int own_channel = channel[1].release();
        run_as_child(child_process(py::cpp_function(&serve_one_request),
                                   py::make_tuple(queue, own_channel, server_, manager.release())),
                     own_channel);
    }
};

}  // namespace

void run_template(core::UniqueFd control, py::object server) {
    try {
        prepare(server, control.get());
    } catch (...) {
        ::_exit(1);  // the service sees its pool broken and forks workers itself
    }
    Template(std::move(control), std::move(server)).run();
}

}  // namespace orv::ml_service
