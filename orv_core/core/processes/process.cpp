#include "orv_core/core/processes/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/gil.hpp"
#include "orv_core/core/processes/poll.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/settings/time_limit.hpp"
#include "orv_core/core/text/secrets.hpp"
#include "orv_core/core/text/text.hpp"

extern char** environ;

namespace orv::core {

namespace {

constexpr double kShortestLimitSeconds = 0.001;
constexpr double kLongestLimitSeconds = 86400;

std::string timed_out_text(const std::vector<std::string>& argv, double seconds) {
    return "Command '" + argument_list_text(argv) + "' timed out after " + seconds_text(seconds) + " seconds";
}

// The most bytes of a command's standard error kept to pass on: past the
// characters shown, what masking them looks at.
size_t kept_output_bytes() { return 4 * kShownPeerChars + mask_reach(); }

// A command's standard error as the service passes it on: its head kept,
// its length counted, the rest dropped.
class BoundedOutput {
public:
    void add(std::string_view bytes) {
        for (char b : bytes) length_ += (static_cast<unsigned char>(b) & 0xC0) != 0x80;
        bytes_ += bytes.size();
        const size_t room = kept_output_bytes() - std::min(head_.size(), kept_output_bytes());
        head_.append(bytes.substr(0, room));
    }

    // What the service writes: nothing for no output.
    std::string shown() const {
        if (length_ <= kShownPeerChars) return masked(head_);
        return shortened_from_head(head_, kShownPeerChars, length_, head_.size() == bytes_) + "\n";
    }

private:
    std::string head_;
    size_t length_ = 0, bytes_ = 0;
};

// Reads what `fd` (non-blocking) holds now into `out`, a mebibyte at most,
// so that a writer faster than the reading cannot hold it; false once it
// has reached its end (or failed).
bool read_available(int fd, BoundedOutput& out) {
    char buf[16384];
    for (size_t read = 0; read < (size_t{1} << 20);) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.add(std::string_view(buf, static_cast<size_t>(n)));
            read += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

void write_to_stderr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the service's standard error is gone: nothing to pass on to
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// The child, in a group of its own (its group id is its pid), so that a
// time-out ends what it started as well; standard input stays the service's.
// `stderr_to`: the descriptor that becomes its standard error, when one does.
pid_t spawn(const std::vector<std::string>& argv, Discard discard, int stderr_to) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (discard == Discard::StdoutAndStderr)
        posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    else if (stderr_to >= 0)
        posix_spawn_file_actions_adddup2(&fa, stderr_to, STDERR_FILENO);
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

// Waits for the command's end (its pidfd) or the deadline, reading its
// standard error (`output`, -1: none) meanwhile. Throws PollError.
PollResult wait_reading(int pidfd, int output, SteadyClock::time_point deadline, BoundedOutput& shown) {
    for (;;) {
        pollfd p[2] = {{pidfd, POLLIN, 0}, {output, POLLIN, 0}};
        const PollResult r = poll_until(p, output >= 0 ? 2 : 1, deadline);
        if (r == PollResult::TimedOut || p[0].revents) return r;
        if (p[1].revents && !read_available(output, shown)) output = -1;  // its end: only the command's is awaited
    }
}

int spawn_and_wait(const std::vector<std::string>& argv, Discard discard) {
    if (argv.empty()) throw CommandError("empty command");
    const double limit = command_time_limit();
    const auto deadline = deadline_after(limit);
    // Standard error passed on is read through a pipe, the reading end
    // non-blocking (the command's end stays as the command expects it).
    std::array<UniqueFd, 2> output;
    if (discard == Discard::Stdout) {
        output = make_pipe(O_CLOEXEC);
        if (!output[0] || ::fcntl(output[0].get(), F_SETFL, O_NONBLOCK) != 0)
            throw CommandError(py_errors::file_error(errno, argv[0]));
    }
    BoundedOutput shown;
    // Passed on whatever the outcome, once the command has ended: what is
    // in the pipe then, and no more (what the command left running may hold
    // the pipe open).
    struct PassOn {
        std::array<UniqueFd, 2>& output;
        BoundedOutput& shown;
        ~PassOn() {
            if (!output[0]) return;
            try {
                read_available(output[0].get(), shown);
                write_to_stderr(shown.shown());
            } catch (const std::exception&) {
                // No memory left for it: the output is dropped.
            }
        }
    } pass_on{output, shown};
    const pid_t pid = spawn(argv, discard, output[1].get());
    output[1].reset();  // the command holds it now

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
        int wait_error = 0;
        bool timed_out = false;
        try {
            timed_out = wait_reading(pidfd.get(), output[0].get(), deadline, shown) == PollResult::TimedOut;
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
