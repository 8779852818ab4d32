#include "orv_core/core/processes/child_descriptors.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orv_core/core/settings/settings.hpp"

namespace orv::core {

namespace {

// The registered descriptors, each slot holding a descriptor plus one (0:
// free). Lock-free, so that a child forked while a thread registers reads no
// torn state; a handful is all the service registers.
constexpr size_t kKeptSlots = 16;
std::atomic<int> kept[kKeptSlots];

// A file with a name, other than the service's log files (its log listener
// writes them, no child): the link of its descriptor is its path. Sockets,
// pipes and anonymous descriptors read "socket:[...]", "pipe:[...]",
// "anon_inode:[...]"; an anonymous memory file "/memfd:...".
bool kept_file(int fd, std::string_view log_dir) {
    char link[PATH_MAX];
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(path.c_str(), link, sizeof link);
    if (n <= 0) return false;
    std::string_view target(link, static_cast<size_t>(n));
    if (target.front() != '/' || target.substr(0, 7) == "/memfd:") return false;
    return log_dir.empty() || target.substr(0, log_dir.size()) != log_dir;
}

}  // namespace

void keep_in_children(int fd) {
    if (fd < 0) return;
    for (auto& slot : kept) {
        int free = 0;
        if (slot.compare_exchange_strong(free, fd + 1) || free == fd + 1) return;
    }
}

void forget_in_children(int fd) {
    if (fd < 0) return;
    for (auto& slot : kept) {
        int registered = fd + 1;
        if (slot.compare_exchange_strong(registered, 0)) return;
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
    // As the links name it, its symbolic links resolved.
    char resolved[PATH_MAX];
    std::string log_dir = ::realpath(settings().log_dir.c_str(), resolved) ? resolved : "";
    if (!log_dir.empty() && log_dir.back() != '/') log_dir += '/';
    for (int fd : inherited)
        if (!kept_file(fd, log_dir)) ::close(fd);
}

}  // namespace orv::core
