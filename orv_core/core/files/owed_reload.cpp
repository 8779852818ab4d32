/*
 * Keeps the reload a replacement owes as an empty marker file beside the target. At start-up,
 * settle_owed_reloads scans the given directories for the suffix, reloads nginx once for all of
 * them, and removes the markers only when that reload succeeded.
 */
#include "orv_core/core/files/owed_reload.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "orv_core/core/files/files.hpp"
#include "orv_core/core/files/installer.hpp"
#include "orv_core/core/processes/unique_fd.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/text/text.hpp"

namespace orv::core {

namespace {

constexpr std::string_view kSuffix = ".reload";
constexpr const char* kSettling = "nginx is reloaded for files replaced before the last stop: {}";
constexpr const char* kLookFailed = "An error occurred while looking for reloads owed to nginx: {}";

std::string marker_of(const std::string& target) { return target + std::string(kSuffix); }

// The name must be longer than the suffix, so a file named just ".reload" is not taken as a
// marker.
bool is_marker(std::string_view name) {
    return name.size() > kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

// The files of `dir` whose markers it holds, appended to `out`.
void owed_in(const std::string& dir, std::vector<std::string>& out) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) {
        // A missing directory holds no markers; any other opendir failure reaches
        // settle_owed_reloads as an OsError.
        if (errno == ENOENT) return;
        throw OsError(errno, dir);
    }
    while (struct dirent* e = ::readdir(d.get())) {
        std::string_view name = e->d_name;
        if (is_marker(name)) out.push_back(path_join(dir, std::string(name.substr(0, name.size() - kSuffix.size()))));
    }
}

}  // namespace

void mark_reload_owed(const std::string& target) {
    std::string marker = marker_of(target);
    // O_CREAT without O_TRUNC keeps an existing marker, and O_NOFOLLOW refuses a symbolic link in
    // its place; nothing is written, and the descriptor closes when fd leaves scope.
    UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw OsError(errno, marker);
}

// unlink's result is ignored, so a missing marker is no error.
void reload_paid(const std::string& target) { ::unlink(marker_of(target).c_str()); }

void settle_owed_reloads(const std::vector<std::string>& dirs, py::handle log) {
    std::vector<std::string> owed;
    for (const std::string& dir : dirs) {
        try {
            owed_in(dir, owed);
        } catch (const OsError& e) {
            log_msg(log, "error", "os", fmt(kLookFailed, {e.what()}));
        }
    }
    if (owed.empty()) return;
    // Sorted so that the message lists the files in a fixed order; one reload then covers every
    // one of them.
    std::sort(owed.begin(), owed.end());
    log_msg(log, "info", "dyn", fmt(kSettling, {join(owed, ", ")}));
    if (!nginx_reload(log)) return;
    for (const std::string& target : owed) reload_paid(target);
}

}  // namespace orv::core
