#pragma once
// Running host commands: an argument list, no shell, standard output (and,
// when asked, standard error) discarded, no other descriptor inherited, and
// a time limit (the command_timeout setting). Which commands the service
// runs is core/host/host_commands.hpp; they all go through command_runner().
#include <sys/types.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orv_core/core/processes/unique_fd.hpp"

namespace orv::core {

// A command that could not be started, whose status could not be collected,
// or that outlived its time limit; what() is worded as the interpreter words
// the same failure: "[Errno 2] No such file or directory: 'service'",
// "Command '['service', 'nginx', 'reload']' timed out after 120 seconds".
struct CommandError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What becomes of the child's outputs. Standard output always goes to the
// null device.
enum class Discard {
    // Standard error is read and passed on to the service's own once the
    // command has ended, bounded as a peer's text is in a message: its first
    // kShownPeerChars characters (core/text/text.hpp), masked, then "... (N
    // characters)"; the rest is read and dropped.
    Stdout,
    StdoutAndStderr,
    // Standard error is the service's own, unread: for a command that may
    // start what outlives it holding it (the service itself, restarted).
    StdoutKeepingStderr,
};

// Runs argv[0] (looked up on PATH) in a process group of its own and waits
// for it, at most command_time_limit() seconds. Returns its exit status, or
// -N when signal N killed it (as the interpreter's subprocess reports it).
// Past the time limit the whole group (a script and what it started in it)
// is killed with SIGKILL and reaped, and CommandError says so. Throws
// CommandError also when the command cannot be started (for example when it
// is not installed), or when its status cannot be collected (waitpid fails:
// SIGCHLD ignored, the child reaped elsewhere); the error's text is then
// "[Errno N] <reason>: '<argv[0]>'". Releases the GIL while it waits.
int run_command(const std::vector<std::string>& argv, Discard discard = Discard::Stdout);

// The command_timeout setting in seconds, kept within 1 ms and one day (NaN:
// one day): what run_command waits, and what its time-out message names.
double command_time_limit();

// The runner every host command goes through; tests of native code replace
// it with a ScopedCommandRunner.
using CommandRunner = std::function<int(const std::vector<std::string>&, Discard)>;
CommandRunner& command_runner();

// Puts `runner` in the place of command_runner() for its own lifetime, then
// puts back the one it found.
class ScopedCommandRunner {
public:
    explicit ScopedCommandRunner(CommandRunner runner);
    ~ScopedCommandRunner();
    ScopedCommandRunner(const ScopedCommandRunner&) = delete;
    ScopedCommandRunner& operator=(const ScopedCommandRunner&) = delete;

private:
    CommandRunner previous_;
};

// The interpreter's text form of an argument list: "['service', 'nginx', 'reload']".
std::string argument_list_text(const std::vector<std::string>& argv);

// A descriptor that becomes readable when the process `pid` has ended;
// empty (errno set) when it cannot be had.
UniqueFd pidfd_open(pid_t pid);

// Sends `sig` to the process of `pidfd`; false (errno set) when it cannot.
// Only a system call: safe in a signal handler.
bool signal_pidfd(int pidfd, int sig);

// Waits for the child `pid` to end and reaps it (waitpid, resumed after a
// signal): its exit status, -N for signal N; nothing (errno set) when its
// status cannot be collected.
std::optional<int> reap_child(pid_t pid);

}  // namespace orv::core
