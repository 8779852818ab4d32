#pragma once
// The one owner of a file descriptor: closes it when it goes, passes it on by
// moving, never copies it.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

namespace orv::core {

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor held (if any) and holds `fd` instead.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes it now where the close's own failure matters (a file just
    // written): 0, or the errno of a failed close. The descriptor is gone
    // either way.
    int close() noexcept {
        int fd = release();
        return fd < 0 || ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_ = -1;
};

// The two ends of a new pipe ([0] reads, [1] writes; `flags` as pipe2 takes
// them) or Unix socket pair (`type` as socketpair takes it): both empty, and
// errno set, when it could not be made.
inline std::array<UniqueFd, 2> make_pipe(int flags) {
    int fds[2];
    if (::pipe2(fds, flags) != 0) return {};
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}
inline std::array<UniqueFd, 2> make_socket_pair(int type) {
    int fds[2];
    if (::socketpair(AF_UNIX, type, 0, fds) != 0) return {};
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace orv::core
