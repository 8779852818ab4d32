#include "orv_core/core/process.hpp"

#include "orv_core/core/clock.hpp"
#include "orv_core/core/files.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pybind11/pybind11.h>

#include <cerrno>

extern char** environ;

namespace orv::core {

namespace {

int spawn_and_wait(const std::vector<std::string>& argv, bool quiet) {
    if (argv.empty()) throw CommandError("empty command");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (quiet) posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Descriptors above stderr (sockets, pipes, the log file) stay ours.
    long max_fd = sysconf(_SC_OPEN_MAX);
    if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
    for (int fd = 3; fd < max_fd; ++fd)
        if (fcntl(fd, F_GETFD) != -1) posix_spawn_file_actions_addclose(&fa, fd);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw CommandError(os_error_text(rc, argv[0]));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

int run(const std::vector<std::string>& argv, bool quiet) {
    if (PyGILState_Check()) {
        pybind11::gil_scoped_release nogil;
        return spawn_and_wait(argv, quiet);
    }
    return spawn_and_wait(argv, quiet);
}

}  // namespace

int run_command(const std::vector<std::string>& argv) { return run(argv, false); }

int run_command_quiet(const std::vector<std::string>& argv) { return run(argv, true); }

void restart_service() {
    sleep_for(5);
    command_runner()({"service", "orv_main", "restart"});
}

CommandRunner& command_runner() {
    static CommandRunner* r = new CommandRunner(run_command);
    return *r;
}

}  // namespace orv::core
