#include "orv_core/core/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "orv_core/core/clock.hpp"
#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/gil.hpp"

extern char** environ;

namespace orv::core {

namespace {

int spawn_and_wait(const std::vector<std::string>& argv, Discard discard) {
    if (argv.empty()) throw CommandError("empty command");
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

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw CommandError(py_errors::file_error(rc, argv[0]));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // Without a status (the child reaped elsewhere, SIGCHLD ignored) the
        // outcome is unknown: never report it as success.
        if (errno != EINTR) throw CommandError(py_errors::file_error(errno, argv[0]));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

}  // namespace

int run_command(const std::vector<std::string>& argv, Discard discard) {
    return without_gil([&] { return spawn_and_wait(argv, discard); });
}

void restart_service() {
    sleep_for(5);
    command_runner()({"service", "orv_main", "restart"}, Discard::Stdout);
}

CommandRunner& command_runner() {
    static CommandRunner* r = new CommandRunner(run_command);
    return *r;
}

}  // namespace orv::core
