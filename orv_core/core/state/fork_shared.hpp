#pragma once
// Memory that a process shares with every child it forks afterwards: the
// counts the service's processes keep together (lock-free atomics work alike
// in every process that maps the same page).
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <system_error>

namespace orv::core {

// `bytes` of zeroed memory shared across forks; never unmapped (read until
// the process ends). Throws std::system_error.
inline void* map_fork_shared(size_t bytes) {
    void* page = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
    return page;
}

}  // namespace orv::core
