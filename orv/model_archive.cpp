#include "orv/model_archive.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "orv/runtime.hpp"
#include "orv_core/core/files.hpp"
#include "orv_core/core/unique_fd.hpp"

namespace orv::service {

namespace {

using core::UniqueFd;

std::string zip_error_text(int code) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return text;
}

// The member's path below the directory, without empty, "." and ".." parts.
std::vector<std::string> components(const std::string& name) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos) slash = name.size();
        std::string part = name.substr(start, slash - start);
        if (!part.empty() && part != "." && part != "..") out.push_back(part);
        start = slash + 1;
    }
    return out;
}

// The directory `name` below `parent`, never through a symbolic link; empty
// (errno set) when it cannot be opened.
UniqueFd open_dir_at(int parent, const char* name) {
    return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Opens (creating when missing) the directory `part` below `parent`, never
// through a symbolic link.
UniqueFd open_subdir(int parent, const std::string& part, const std::string& path) {
    UniqueFd fd = open_dir_at(parent, part.c_str());
    if (!fd && errno == ENOENT) {
        if (::mkdirat(parent, part.c_str(), 0777) != 0 && errno != EEXIST) throw core::OsError(errno, path);
        fd = open_dir_at(parent, part.c_str());
    }
    if (!fd) throw core::OsError(errno, path);
    return fd;
}

bool present(int parent, const char* name) {
    struct stat st;
    return ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void write_all(int fd, const char* data, size_t size, const std::string& path) {
    if (!core::write_all(fd, data, size)) throw core::OsError(errno, path);
}

// On disk before the step that relies on it: a power loss after the
// staging directory is marked complete must not leave empty model files.
void sync(int fd, const std::string& path) {
    if (::fsync(fd) != 0) throw core::OsError(errno, path);
}

void remove_tree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);  // a symbolic link goes itself, its target stays
    if (ec) throw core::OsError(ec.value(), path);
}

// The names in the open directory `fd`, without "." and "..".
std::vector<std::string> names_in(int fd, const std::string& path) {
    UniqueFd copy(::dup(fd));
    DIR* d = copy ? ::fdopendir(copy.get()) : nullptr;
    if (!d) throw core::OsError(errno, path);  // made before `copy` closes
    copy.release();  // the stream's now
    std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
    ::rewinddir(d);  // the copy shares its position with `fd`
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    return names;
}

// Moves the entries of the directory `from` into the directory `to`: a file
// by a rename over whatever file has its name, a directory by moving its
// entries into the directory of that name (created when missing), after
// which the emptied one goes.
void move_entries(int from, int to, const std::string& to_path) {
    for (const std::string& name : names_in(from, to_path)) {
        std::string target = core::path_join(to_path, name);
        struct stat st;
        if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw core::OsError(errno, target);
        if (S_ISDIR(st.st_mode)) {
            UniqueFd sub_from = open_dir_at(from, name.c_str());
            if (!sub_from) throw core::OsError(errno, target);
            UniqueFd sub_to = open_subdir(to, name, target);
            move_entries(sub_from.get(), sub_to.get(), target);
            if (::unlinkat(from, name.c_str(), AT_REMOVEDIR) != 0) throw core::OsError(errno, target);
        } else if (::renameat(from, name.c_str(), to, name.c_str()) != 0) {
            throw core::OsError(errno, target);
        }
    }
}

// Moves the files of the complete staging directory of `dir` (open as
// `base`) into place, then removes it.
void move_into_place(int base, const std::string& dir) {
    std::string staged = core::path_join(dir, kStagingComplete);
    UniqueFd from = open_dir_at(base, kStagingComplete);
    if (!from) throw core::OsError(errno, staged);
    move_entries(from.get(), base, dir);
    if (::unlinkat(base, kStagingComplete, AT_REMOVEDIR) != 0) throw core::OsError(errno, staged);
    sync(base, dir);
}

class Extractor {
public:
    Extractor(zip_t* za, const std::string& dir, long long limit)
        : za_(za), dir_(dir), partial_(core::path_join(dir, kStagingPartial)), limit_(limit),
          base_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (!base_) throw core::OsError(errno, dir);
        remove_tree(partial_);
        if (::mkdirat(base_.get(), kStagingPartial, 0700) != 0) throw core::OsError(errno, partial_);
        staging_ = open_dir_at(base_.get(), kStagingPartial);
        if (!staging_) {
            int err = errno;
            discard();
            throw core::OsError(err, partial_);
        }
    }
    ~Extractor() {
        if (!committed_) discard();
    }

    void member(zip_uint64_t index, const std::string& name) {
        bool is_dir = !name.empty() && name.back() == '/';
        std::vector<std::string> parts = components(name);
        if (parts.empty()) {
            if (is_dir) return;
            throw core::OsError(EISDIR, dir_);
        }
        if (parts[0] == kStagingPartial || parts[0] == kStagingComplete)  // they would be moved into themselves
            throw std::runtime_error(core::path_join(dir_, parts[0]) + ": the name of the staging directory");
        check_place(parts, is_dir);
        size_t dirs = is_dir ? parts.size() : parts.size() - 1;
        UniqueFd cur(::dup(staging_.get()));
        if (!cur) throw core::OsError(errno, dir_);
        std::string path = dir_;  // errors name the member's place in the models directory
        for (size_t k = 0; k < dirs; ++k) {
            path = core::path_join(path, parts[k]);
            cur = open_subdir(cur.get(), parts[k], path);
        }
        if (!is_dir) write_file_member(index, cur.get(), parts.back(), core::path_join(path, parts.back()));
    }

    // The whole archive is out: the staging directory is marked complete,
    // and its files go into place.
    void commit() {
        sync(staging_.get(), partial_);
        if (::renameat(base_.get(), kStagingPartial, base_.get(), kStagingComplete) != 0)
            throw core::OsError(errno, partial_, core::path_join(dir_, kStagingComplete));
        committed_ = true;
        sync(base_.get(), dir_);
        move_into_place(base_.get(), dir_);
    }

private:
    void discard() {
        std::error_code ec;
        std::filesystem::remove_all(partial_, ec);  // best effort: the next attempt removes what is left
    }

    // The member's place in the models directory must be one it can take
    // when the files are moved: no symbolic link on the way, no file where a
    // directory goes, no directory where a file goes. (A symbolic link in a
    // file's own place is replaced, not followed.)
    void check_place(const std::vector<std::string>& parts, bool is_dir) {
        UniqueFd cur(::dup(base_.get()));
        if (!cur) throw core::OsError(errno, dir_);
        std::string path = dir_;
        for (size_t k = 0; k < parts.size(); ++k) {
            path = core::path_join(path, parts[k]);
            if (k + 1 == parts.size() && !is_dir) {
                struct stat st;
                if (::fstatat(cur.get(), parts[k].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
                    throw core::OsError(EISDIR, path);
                return;
            }
            UniqueFd next = open_dir_at(cur.get(), parts[k].c_str());
            if (!next) {
                if (errno == ENOENT) return;  // created by the move
                throw core::OsError(errno, path);
            }
            cur = std::move(next);
        }
    }

    void write_file_member(zip_uint64_t index, int dir_fd, const std::string& name, const std::string& target) {
        UniqueFd out(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out) throw core::OsError(errno, target);
        copy_member(index, out.get(), target);
        sync(out.get(), target);
        if (int err = out.close()) throw core::OsError(err, target);
    }

    void copy_member(zip_uint64_t index, int fd, const std::string& target) {
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> zf(zip_fopen_index(za_, index, 0), zip_fclose);
        if (!zf) throw std::runtime_error(target + ": " + zip_strerror(za_));
        std::vector<char> buf(1 << 16);
        for (;;) {
            zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
            if (n < 0) throw std::runtime_error(target + ": " + zip_file_strerror(zf.get()));
            if (n == 0) break;
            written_ += n;
            if (written_ > limit_)
                throw std::runtime_error("The model archive holds more than " + std::to_string(limit_) +
                                         " bytes (model_archive_limit)");
            write_all(fd, buf.data(), static_cast<size_t>(n), target);
        }
    }

    zip_t* za_;
    std::string dir_, partial_;
    long long limit_;
    long long written_ = 0;
    UniqueFd base_, staging_;  // the models directory and the staging directory in it
    bool committed_ = false;
};

}  // namespace

void extract_archive(const std::string& zip_path, const std::string& dir, long long limit,
                     const std::function<void(const std::string&)>& extracted) {
    int code = 0;
    std::unique_ptr<zip_t, void (*)(zip_t*)> za(zip_open(zip_path.c_str(), ZIP_RDONLY, &code), zip_discard);
    if (!za) throw std::runtime_error(zip_path + ": " + zip_error_text(code));
    Extractor extractor(za.get(), dir, limit);
    zip_int64_t count = zip_get_num_entries(za.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), 0);
        if (!raw) throw std::runtime_error(zip_path + ": " + zip_strerror(za.get()));
        std::string name = raw;
        std::exception_ptr failure;
        try {
            extractor.member(static_cast<zip_uint64_t>(i), name);
        } catch (...) {
            failure = std::current_exception();
        }
        extracted(name);
        if (failure) std::rethrow_exception(failure);
    }
    extractor.commit();
}

Leftover recover_interrupted_install(const std::string& dir) {
    UniqueFd base(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base) {
        if (errno == ENOENT) return Leftover::None;
        throw core::OsError(errno, dir);
    }
    Leftover found = Leftover::None;
    if (present(base.get(), kStagingPartial)) {
        remove_tree(core::path_join(dir, kStagingPartial));
        found = Leftover::Incomplete;
    }
    if (present(base.get(), kStagingComplete)) {
        move_into_place(base.get(), dir);
        found = Leftover::Complete;
    }
    return found;
}

long long model_answer_limit(long long limit) {
    constexpr long long kArchiveStructure = 1LL << 20;  // headers and directory of stored members
    constexpr long long kMost = (LLONG_MAX / 4) * 3 - kArchiveStructure;
    const long long archive = std::clamp(limit, 0LL, kMost) + kArchiveStructure;
    return (archive + 2) / 3 * 4;
}

}  // namespace orv::service
