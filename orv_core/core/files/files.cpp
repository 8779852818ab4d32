#include "orv_core/core/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/processes/unique_fd.hpp"
#include "orv_core/core/text/digest.hpp"

namespace orv::core {

namespace {

std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A rename reaches the disk with its directory: until the directory is
// synced, a power loss can bring the old entry back. A file system that
// cannot sync directories (EINVAL) has nothing more to do.
void sync_directory(const std::string& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw OsError(errno, dir);
    if (::fsync(fd.get()) != 0 && errno != EINVAL) throw OsError(errno, dir);
}

void sync_directory_of(const std::string& path) { directory_sync()(directory_of(path)); }

}  // namespace

DirectorySync& directory_sync() {
    static DirectorySync sync = sync_directory;
    return sync;
}

ScopedDirectorySync::ScopedDirectorySync(DirectorySync sync) : previous_(std::move(directory_sync())) {
    directory_sync() = std::move(sync);
}

ScopedDirectorySync::~ScopedDirectorySync() { directory_sync() = std::move(previous_); }

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool read_all(int fd, char* out, size_t size) {
    while (size > 0) {
        ssize_t n = ::read(fd, out, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

OsError::OsError(int e, const std::string& path)
    : std::runtime_error(py_errors::file_error(e, path)),
      err(e) {}

OsError::OsError(int e, const std::string& from, const std::string& to)
    : std::runtime_error(py_errors::file_error(e, from) + " -> '" + to + "'"),
      err(e) {}

OsError::OsError(const OsError& first, const std::string& also)
    : std::runtime_error(std::string(first.what()) + "; " + also),
      err(first.err) {}

namespace {

std::string read_whole(const UniqueFd& fd, const std::string& path) {
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OsError(errno, path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

std::string read_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw OsError(errno, path);
    return read_whole(fd, path);
}

std::optional<std::string> read_file_if_exists(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        throw OsError(errno, path);
    }
    return read_whole(fd, path);
}

mode_t file_mode(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw OsError(errno, path);
    return st.st_mode & 07777;
}

std::string path_join(const std::string& dir, const std::string& name) {
    if (!name.empty() && name.front() == '/') return name;
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

StagedFile::StagedFile(std::string target, std::string_view content, mode_t mode)
    : target_(std::move(target)), staging_(target_ + ".tmp") {
    if (::unlink(staging_.c_str()) != 0 && errno != ENOENT) throw OsError(errno, staging_);
    UniqueFd fd(::open(staging_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) throw OsError(errno, staging_);
    pending_ = true;  // from here on the destructor cleans up
    try {
        if (!write_all(fd.get(), content.data(), content.size())) throw OsError(errno, staging_);
        // The rename must not publish a file whose blocks are not yet written.
        if (::fsync(fd.get()) != 0) throw OsError(errno, staging_);
        if (int err = fd.close()) throw OsError(err, staging_);
    } catch (...) {
        fd.reset();
        ::unlink(staging_.c_str());
        pending_ = false;
        throw;
    }
    staged_md5_ = md5_hex(content);
}

StagedFile::~StagedFile() {
    if (pending_) ::unlink(staging_.c_str());
}

std::string StagedFile::target_md5() const { return md5_hex(read_file_if_exists(target_).value_or("")); }

void StagedFile::set_mode(mode_t mode) {
    if (::chmod(staging_.c_str(), mode) != 0) throw OsError(errno, staging_);
}

void StagedFile::commit() {
    if (::rename(staging_.c_str(), target_.c_str()) != 0) throw OsError(errno, staging_, target_);
    pending_ = false;
    try {
        sync_directory_of(target_);
    } catch (const OsError& e) {
        throw DirectoryNotSynced(e);
    }
}

namespace {

// A hard link to the file now at `target`, as "<target>.old"; nullopt when
// there is no such file. A stale link of that name is replaced.
std::optional<std::string> link_aside(const std::string& target) {
    std::string aside = target + ".old";
    if (::unlink(aside.c_str()) != 0 && errno != ENOENT) throw OsError(errno, aside);
    if (::link(target.c_str(), aside.c_str()) == 0) return aside;
    if (errno == ENOENT) return std::nullopt;
    throw OsError(errno, target, aside);
}

// One target already replaced, and where its former file waits.
struct Replaced {
    std::string target;
    std::optional<std::string> aside;  // none: there was no former file
};

// Gives each replaced target its former file back, the last replaced first.
// Returns what could not be put back ("" when everything was); the aside of
// such a target stays, the only link left to its former file.
std::string put_back(const std::vector<Replaced>& replaced) {
    std::string failures;
    for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
        bool ok = it->aside ? ::rename(it->aside->c_str(), it->target.c_str()) == 0
                            : ::unlink(it->target.c_str()) == 0 || errno == ENOENT;
        if (ok) continue;
        OsError e = it->aside ? OsError(errno, *it->aside, it->target) : OsError(errno, it->target);
        failures += std::string(failures.empty() ? "" : "; ") + "not put back: " + e.what();
    }
    return failures;
}

}  // namespace

void commit_together(std::initializer_list<StagedFile*> files) {
    std::vector<Replaced> replaced;
    replaced.reserve(files.size());  // nothing to allocate between a rename and its record
    size_t left = files.size();
    for (StagedFile* file : files) {
        std::optional<std::string> aside;
        try {
            // The last target is never put back: it needs no aside.
            if (--left > 0) aside = link_aside(file->target_);
            if (::rename(file->staging_.c_str(), file->target_.c_str()) != 0)
                throw OsError(errno, file->staging_, file->target_);
        } catch (const OsError& e) {
            if (aside) ::unlink(aside->c_str());
            std::string failures = put_back(replaced);
            for (const Replaced& r : replaced) {
                // Best effort: the error thrown says what matters.
                try {
                    sync_directory_of(r.target);
                } catch (const OsError&) {
                }
            }
            if (failures.empty()) throw;
            throw OsError(e, failures);
        }
        file->pending_ = false;
        replaced.push_back({file->target_, std::move(aside)});
    }
    std::set<std::string> dirs;
    for (const Replaced& r : replaced) {
        if (r.aside) ::unlink(r.aside->c_str());  // a stale link would only hold the former file
        dirs.insert(directory_of(r.target));
    }
    try {
        for (const std::string& dir : dirs) directory_sync()(dir);
    } catch (const OsError& e) {
        throw DirectoryNotSynced(e);
    }
}

}  // namespace orv::core
