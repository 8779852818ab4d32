#pragma once
// Running the service manager and other host commands: an argument list, no
// shell, standard output (and, when asked, standard error) discarded, no other
// descriptor inherited.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv::core {

// A command that could not be started; what() is worded as the interpreter
// words the same failure ("[Errno 2] No such file or directory: 'service'").
struct CommandError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Which of the child's outputs go to the null device; the other stays the
// service's own.
enum class Discard { Stdout, StdoutAndStderr };

// Runs argv[0] (looked up on PATH) and waits for it. Returns its exit status,
// or -N when signal N killed it (as the interpreter's subprocess reports
// it). Throws CommandError when the
// command cannot be started (for example when it is not installed), or when
// its status cannot be collected (waitpid fails: SIGCHLD ignored, the child
// reaped elsewhere); the error's text is then "[Errno N] <reason>:
// '<argv[0]>'" as the interpreter words it. Releases the GIL while it waits.
int run_command(const std::vector<std::string>& argv, Discard discard = Discard::Stdout);

// The runner the product uses; tests of native code may replace it.
using CommandRunner = std::function<int(const std::vector<std::string>&, Discard)>;
CommandRunner& command_runner();

// The service's self-restart: waits 5 s, then runs "service orv_main restart"
// through command_runner() and ignores its status. The caller logs the
// restart line first. A command that cannot be started throws CommandError.
void restart_service();

}  // namespace orv::core
