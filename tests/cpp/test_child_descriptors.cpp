// What a forked child keeps of its parent's descriptors: its own, the
// standard ones, those registered for every child and the files a logger may
// write; the sockets, pipes, anonymous memory files and pidfds of its
// parent, and the service's log files, go.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "orv_core/core/processes/child_descriptors.hpp"
#include "orv_core/core/processes/process.hpp"
#include "orv_core/core/processes/unique_fd.hpp"
#include "orv_core/core/settings/settings.hpp"

using namespace orv::core;

namespace {

bool open_now(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

class ScratchDir {
public:
    ScratchDir() {
        char name[] = "/tmp/orv-child-fds-XXXXXX";
        path_ = ::mkdtemp(name);
    }
    ~ScratchDir() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

TEST(ChildDescriptors, AChildKeepsItsOwnTheRegisteredAndNamedFilesOnly) {
    ScratchDir scratch;
    std::filesystem::create_directory(scratch.path() + "/log");
    const std::string old_log_dir = settings().log_dir;
    settings().log_dir = scratch.path() + "/log";

    std::array<UniqueFd, 2> own = make_socket_pair(SOCK_STREAM | SOCK_CLOEXEC);
    std::array<UniqueFd, 2> channel = make_socket_pair(SOCK_STREAM | SOCK_CLOEXEC);
    std::array<UniqueFd, 2> pipe = make_pipe(O_CLOEXEC);
    std::array<UniqueFd, 2> registered = make_pipe(O_CLOEXEC);
    keep_in_children(registered[0].get());
    UniqueFd memory(::memfd_create("orv-test-reply", MFD_CLOEXEC));
    pid_t sleeper = ::fork();
    if (sleeper == 0) {
        ::pause();
        ::_exit(0);
    }
    UniqueFd pidfd = pidfd_open(sleeper);
    UniqueFd named(::open((scratch.path() + "/a-logger-s-file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    UniqueFd log_file(::open((scratch.path() + "/log/orv.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));

    // Each descriptor, and whether the child keeps it.
    const std::vector<std::pair<int, bool>> expected = {
        {STDIN_FILENO, true},      {STDOUT_FILENO, true},      {STDERR_FILENO, true},
        {own[1].get(), true},      {registered[0].get(), true}, {named.get(), true},
        {channel[0].get(), false}, {channel[1].get(), false},  {pipe[0].get(), false},
        {pipe[1].get(), false},    {registered[1].get(), false}, {memory.get(), false},
        {pidfd.get(), false},      {log_file.get(), false},
    };
    pid_t child = ::fork();
    if (child == 0) {
        close_inherited_descriptors({own[1].get()});
        uint64_t kept = 0;
        for (size_t i = 0; i < expected.size(); ++i)
            if (open_now(expected[i].first)) kept |= uint64_t{1} << i;
        ::_exit(::write(own[1].get(), &kept, sizeof kept) == sizeof kept ? 0 : 1);
    }
    uint64_t kept = 0;
    ASSERT_EQ(::read(own[0].get(), &kept, sizeof kept), static_cast<ssize_t>(sizeof kept));
    int status = 0;
    ::waitpid(child, &status, 0);
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
    settings().log_dir = old_log_dir;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ((kept >> i & 1) != 0, expected[i].second) << "descriptor " << i << " of the table";
    // The parent's own stay open.
    EXPECT_TRUE(open_now(channel[0].get()) && open_now(pidfd.get()) && open_now(log_file.get()));
}
