// Descriptors passed with a message over a Unix socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "orv_core/core/processes/fd_passing.hpp"

using namespace orv::core;

namespace {

struct FdPassing : testing::Test {
    std::array<UniqueFd, 2> sock = make_socket_pair(SOCK_SEQPACKET | SOCK_CLOEXEC);
    std::array<UniqueFd, 2> pipe = make_pipe(O_CLOEXEC);  // what travels
    void SetUp() override {
        ASSERT_TRUE(sock[0] && pipe[0]);
    }
};

}  // namespace

TEST_F(FdPassing, TheReceiverOwnsCopiesThatCloseOnExec) {
    const int32_t sent[2] = {7, -3};
    ASSERT_TRUE(send_message(sock[0].get(), sent, sizeof sent, {pipe[0].get(), pipe[1].get()}));
    int32_t got[2] = {};
    std::vector<UniqueFd> fds;
    ASSERT_EQ(receive_message(sock[1].get(), got, sizeof got, fds), static_cast<ssize_t>(sizeof got));
    EXPECT_EQ(got[0], 7);
    EXPECT_EQ(got[1], -3);
    ASSERT_EQ(fds.size(), 2u);
    for (const UniqueFd& fd : fds) {
        EXPECT_NE(fd.get(), pipe[0].get());
        EXPECT_NE(fd.get(), pipe[1].get());
        EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    }
    // The same pipe: written through the copy, read at the sender's end.
    ASSERT_EQ(::write(fds[1].get(), "x", 1), 1);
    char c = 0;
    EXPECT_EQ(::read(pipe[0].get(), &c, 1), 1);
    EXPECT_EQ(c, 'x');
}

TEST_F(FdPassing, DescriptorsPastTheMostTakenAreClosed) {
    const char byte = 'm';
    ASSERT_TRUE(send_message(sock[0].get(), &byte, 1, {pipe[1].get(), pipe[1].get(), pipe[1].get()}));
    char got = 0;
    std::vector<UniqueFd> fds;
    ASSERT_EQ(receive_message(sock[1].get(), &got, 1, fds, 1), 1);
    ASSERT_EQ(fds.size(), 1u);
    // With the one taken and the sender's own write end closed, no copy of
    // the write end is left: the reader sees the end.
    fds.clear();
    pipe[1].reset();
    char c;
    EXPECT_EQ(::read(pipe[0].get(), &c, 1), 0);
}

TEST_F(FdPassing, BytesAloneThenTheOtherEndGone) {
    const char byte = 'b';
    ASSERT_TRUE(send_message(sock[0].get(), &byte, 1));
    char got = 0;
    std::vector<UniqueFd> fds;
    fds.emplace_back(::dup(pipe[0].get()));  // replaced by what comes
    ASSERT_EQ(receive_message(sock[1].get(), &got, 1, fds), 1);
    EXPECT_EQ(got, 'b');
    EXPECT_TRUE(fds.empty());
    sock[0].reset();
    EXPECT_EQ(receive_message(sock[1].get(), &got, 1, fds), 0);
    EXPECT_TRUE(fds.empty());
}
