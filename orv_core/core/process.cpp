#include "orv_core/core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/gil.hpp"
#include "orv_core/core/poll.hpp"
#include "orv_core/core/settings.hpp"
#include "orv_core/core/time_limit.hpp"

extern char** environ;

namespace orv::core {

namespace {

constexpr double kShortestLimitSeconds = 0.001;
constexpr double kLongestLimitSeconds = 86400;

// Seconds as the interpreter prints a number a person wrote: "120", "0.5".
std::string seconds_text(double seconds) {
    char buf[32];
    auto end = std::to_chars(buf, buf + sizeof buf, seconds).ptr;
    return std::string(buf, end);
}

std::string timed_out_text(const std::vector<std::string>& argv, double seconds) {
    return "Command '" + argument_list_text(argv) + "' timed out after " + seconds_text(seconds) + " seconds";
}

// The child, in a group of its own (its group id is its pid), so that a
// time-out ends what it started as well; standard input stays the service's.
pid_t spawn(const std::vector<std::string>& argv, Discard discard) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (discard == Discard::StdoutAndStderr)
        posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    // Descriptors above stderr (sockets, pipes, the log file) stay ours: the
    // child closes them all at once (close_range) before it runs the command.
    posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw CommandError(py_errors::file_error(rc, argv[0]));
    return pid;
}

// Kills the command's group, then its leader should it have left the group.
// Only while the leader is unreaped: until then its pid, and so its group
// id, cannot name another process.
void kill_command(pid_t pid, int pidfd) {
    ::kill(-pid, SIGKILL);
    if (pidfd >= 0) signal_pidfd(pidfd, SIGKILL);
}

int spawn_and_wait(const std::vector<std::string>& argv, Discard discard) {
    if (argv.empty()) throw CommandError("empty command");
    const double limit = command_time_limit();
    const auto deadline = deadline_after(limit);
    const pid_t pid = spawn(argv, discard);

    UniqueFd pidfd = pidfd_open(pid);
    // ESRCH: the child has already ended and was reaped unseen (SIGCHLD
    // ignored); reap_child below reports it.
    if (!pidfd && errno != ESRCH) {
        int err = errno;
        kill_command(pid, -1);
        reap_child(pid);
        throw CommandError(py_errors::file_error(err, argv[0]));
    }
    if (pidfd) {
        pollfd p{pidfd.get(), POLLIN, 0};
        int wait_error = 0;
        bool timed_out = false;
        try {
            timed_out = poll_until(p, deadline) == PollResult::TimedOut;
        } catch (const PollError& e) {
            wait_error = e.error;
        }
        if (timed_out || wait_error) {
            kill_command(pid, pidfd.get());
            reap_child(pid);
            throw CommandError(timed_out ? timed_out_text(argv, limit) : py_errors::file_error(wait_error, argv[0]));
        }
    }
    // Without a status the outcome is unknown: never report it as success.
    std::optional<int> status = reap_child(pid);
    if (!status) throw CommandError(py_errors::file_error(errno, argv[0]));
    return *status;
}

}  // namespace

int run_command(const std::vector<std::string>& argv, Discard discard) {
    return without_gil([&] { return spawn_and_wait(argv, discard); });
}

double command_time_limit() {
    // A NaN (a setting changed past its check) waits the longest.
    const double limit = clamp_time_limit(settings().command_timeout, kLongestLimitSeconds);
    return std::clamp(limit, kShortestLimitSeconds, kLongestLimitSeconds);
}

CommandRunner& command_runner() {
    static CommandRunner* r = new CommandRunner(run_command);
    return *r;
}

ScopedCommandRunner::ScopedCommandRunner(CommandRunner runner)
    : previous_(std::exchange(command_runner(), std::move(runner))) {}

ScopedCommandRunner::~ScopedCommandRunner() { command_runner() = std::move(previous_); }

std::string argument_list_text(const std::vector<std::string>& argv) {
    std::string list = "[";
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i) list += ", ";
        list += "'" + argv[i] + "'";
    }
    return list + "]";
}

UniqueFd pidfd_open(pid_t pid) {
    // The C library's wrapper is not declared for C++ callers everywhere.
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool signal_pidfd(int pidfd, int sig) { return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0; }

std::optional<int> reap_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return std::nullopt;
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

}  // namespace orv::core
