/*
 * Deletes regular files in one directory whose modification time falls before a cutoff, reporting
 * each removal through a callback and stopping at the first open or unlink error.
 */
#include "orv/request_files.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "orv/runtime.hpp"
#include "orv_core/core/files/files.hpp"

namespace orv::service {

void remove_old_request_files(const std::string& dir, double now,
                              const std::function<void(const std::string&)>& removed) {
    if (!exists(dir)) return;
    // The cutoff in seconds: 5 days is 432000 s, so with now = 1000000 files modified before
    // 568000 go.
    double threshold = now - kRequestFileDays * 86400.0;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) throw core::OsError(errno, dir);
    while (struct dirent* e = ::readdir(d.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = core::path_join(dir, name);
        struct stat st;
        // Entries that vanished, or are not regular files after following links, are skipped
        // rather than treated as errors.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
        if (!(mtime < threshold)) continue;
        if (::unlink(path.c_str()) != 0) throw core::OsError(errno, path);
        removed(path);
    }
}

}  // namespace orv::service
