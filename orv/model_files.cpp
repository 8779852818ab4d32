/*
 * Lists one directory and keeps the entries whose names match a shell pattern, joined with the
 * directory, in readdir order.
 */
#include "orv/model_files.hpp"

#include <dirent.h>
#include <fnmatch.h>

#include "orv/runtime.hpp"
#include "orv_core/core/files/files.hpp"

namespace orv::service {

std::vector<std::string> matching_files(const std::string& dir, const std::string& pattern) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // FNM_PERIOD: a leading dot must be matched literally; FNM_NOESCAPE: a backslash is an
        // ordinary character.
        if (::fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD | FNM_NOESCAPE) == 0)
            out.push_back(core::path_join(dir, name));
    }
    ::closedir(d);
    return out;
}

}  // namespace orv::service
