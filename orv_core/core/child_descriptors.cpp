#include "orv_core/core/child_descriptors.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

namespace orv::core {

namespace {

// The registered descriptors, each slot holding a descriptor plus one (0:
// free). Lock-free, so that a child forked while a thread registers reads no
// torn state; a handful is all the service registers.
constexpr size_t kSlots = 16;
std::atomic<int> kept[kSlots];

// A file with a name: the link of its descriptor is its path. Sockets,
// pipes and anonymous descriptors read "socket:[...]", "pipe:[...]",
// "anon_inode:[...]"; an anonymous memory file "/memfd:...".
bool named_file(int fd) {
    char link[64];
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(path.c_str(), link, sizeof link);
    if (n <= 0) return false;
    std::string_view target(link, static_cast<size_t>(n));
    return target.front() == '/' && target.substr(0, 7) != "/memfd:";
}

}  // namespace

void keep_in_children(int fd) {
    if (fd < 0) return;
    for (auto& slot : kept) {
        int free = 0;
        if (slot.compare_exchange_strong(free, fd + 1) || free == fd + 1) return;
    }
}

void close_inherited_descriptors(std::vector<int> own) {
    for (int fd = 0; fd <= STDERR_FILENO; ++fd) own.push_back(fd);
    for (const auto& slot : kept)
        if (int fd = slot.load() - 1; fd >= 0) own.push_back(fd);
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    std::vector<int> inherited;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(dir) && std::find(own.begin(), own.end(), fd) == own.end()) inherited.push_back(fd);
    }
    ::closedir(dir);
    for (int fd : inherited)
        if (!named_file(fd)) ::close(fd);
}

}  // namespace orv::core
