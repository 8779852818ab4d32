/*
 * Sends and receives one message with descriptors attached as an SCM_RIGHTS control record:
 * message_of builds the msghdr over one iovec and a ControlBuffer sized for kMaxPassedFds,
 * send_message copies the descriptors in, and receive_message wraps each one received in a
 * UniqueFd.
 */
#include "orv_core/core/processes/fd_passing.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orv::core {

namespace {

// Room for the most descriptors a message may carry.
union ControlBuffer {
    // The header member aligns the bytes for the cmsghdr that CMSG_FIRSTHDR places at their start.
    cmsghdr header;
    char bytes[CMSG_SPACE(sizeof(int) * kMaxPassedFds)];
};

msghdr message_of(iovec& iov, ControlBuffer& control, size_t nfds) {
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (nfds > 0) {
        msg.msg_control = control.bytes;
        // Sized for exactly nfds, which bounds how many descriptors a receive accepts; with none
        // the control part stays empty.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
    }
    return msg;
}

}  // namespace

bool send_message(int sock, const void* data, size_t size, std::initializer_list<int> fds, int flags) {
    if (fds.size() > kMaxPassedFds) {
        errno = EINVAL;
        return false;
    }
    iovec iov{const_cast<void*>(data), size};
    ControlBuffer control{};
    msghdr msg = message_of(iov, control, fds.size());
    if (fds.size() > 0) {
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.begin(), sizeof(int) * fds.size());
    }
    ssize_t n;
    do n = ::sendmsg(sock, &msg, MSG_NOSIGNAL | flags);
    while (n < 0 && errno == EINTR);
    // Only a send of every byte counts as success.
    return n >= 0 && static_cast<size_t>(n) == size;
}

ssize_t receive_message(int sock, void* data, size_t size, std::vector<UniqueFd>& fds, size_t max_fds) {
    // Capped so that the control length never exceeds the ControlBuffer.
    max_fds = std::min(max_fds, kMaxPassedFds);
    fds.clear();
    iovec iov{data, size};
    ControlBuffer control;
    msghdr msg = message_of(iov, control, max_fds);
    ssize_t n;
    do n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n < 0) return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The ints after the record's header; a cmsg_len of CMSG_LEN(8) gives 2.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            UniqueFd owned(fd);
            if (fds.size() < max_fds) fds.push_back(std::move(owned));  // any more close here
        }
    }
    return n;
}

}  // namespace orv::core
