#pragma once
// Descriptors handed to another process over a Unix socket (SCM_RIGHTS): one
// message is a few bytes with up to kMaxPassedFds descriptors travelling
// along. The receiver gets its own copies, close-on-exec; the sender's stay
// open until the sender closes them.
#include <sys/types.h>

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "orv_core/core/processes/unique_fd.hpp"

namespace orv::core {

inline constexpr size_t kMaxPassedFds = 16;

// Sends the `size` bytes at `data` with the descriptors `fds` (at most
// kMaxPassedFds), retried when interrupted, never raising SIGPIPE; `flags`
// are sendmsg's further flags (MSG_DONTWAIT). True when the whole message
// went; false with errno set otherwise.
bool send_message(int sock, const void* data, size_t size, std::initializer_list<int> fds = {}, int flags = 0);

// Receives one message into the `size` bytes at `data`; the descriptors that
// came with it go to `fds` (replacing what it held), at most `max_fds` of
// them (at most kMaxPassedFds: the system closes any more). The bytes
// received: 0 when the other end is gone, -1 with errno set on an error.
ssize_t receive_message(int sock, void* data, size_t size, std::vector<UniqueFd>& fds,
                        size_t max_fds = kMaxPassedFds);

}  // namespace orv::core
