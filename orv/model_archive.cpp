#include "orv/model_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "orv/runtime.hpp"
#include "orv_core/core/files.hpp"

namespace orv::service {

namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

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

// Opens (creating when missing) the directory `part` below `parent`, never
// through a symbolic link.
int open_subdir(int parent, const std::string& part, const std::string& path) {
    int fd = ::openat(parent, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(parent, part.c_str(), 0777) != 0 && errno != EEXIST) throw core::OsError(errno, path);
        fd = ::openat(parent, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) throw core::OsError(errno, path);
    return fd;
}

void write_all(int fd, const char* data, size_t size, const std::string& path) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw core::OsError(errno, path);
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// A temporary name that no model-file pattern matches (it begins with ".").
std::string temporary_name() {
    static std::atomic<unsigned> counter{0};
    return ".orv-extract-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

class Extractor {
public:
    Extractor(zip_t* za, const std::string& dir, long long limit) : za_(za), dir_(dir), limit_(limit) {
        base_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (base_ < 0) throw core::OsError(errno, dir);
    }
    ~Extractor() { ::close(base_); }

    void member(zip_uint64_t index, const std::string& name) {
        bool is_dir = !name.empty() && name.back() == '/';
        std::vector<std::string> parts = components(name);
        if (parts.empty()) {
            if (is_dir) return;
            throw core::OsError(EISDIR, dir_);
        }
        size_t dirs = is_dir ? parts.size() : parts.size() - 1;
        Fd cur(::dup(base_));
        if (cur.fd < 0) throw core::OsError(errno, dir_);
        std::string path = dir_;
        for (size_t k = 0; k < dirs; ++k) {
            path = core::path_join(path, parts[k]);
            int next = open_subdir(cur.fd, parts[k], path);
            ::close(cur.fd);
            cur.fd = next;
        }
        if (!is_dir) write_file_member(index, cur.fd, parts.back(), core::path_join(path, parts.back()));
    }

private:
    void write_file_member(zip_uint64_t index, int dir_fd, const std::string& final_name, const std::string& target) {
        std::string tmp = temporary_name();
        Fd out(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (out.fd < 0) throw core::OsError(errno, target);
        try {
            copy_member(index, out.fd, target);
            int fd = out.fd;
            out.fd = -1;
            if (::close(fd) != 0) throw core::OsError(errno, target);
            // rename replaces whatever has the name (a symbolic link itself, not its target).
            if (::renameat(dir_fd, tmp.c_str(), dir_fd, final_name.c_str()) != 0) throw core::OsError(errno, target);
        } catch (...) {
            ::unlinkat(dir_fd, tmp.c_str(), 0);
            throw;
        }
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
    std::string dir_;
    long long limit_;
    long long written_ = 0;
    int base_ = -1;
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
}

long long model_answer_limit(long long limit) {
    constexpr long long kArchiveStructure = 1LL << 20;  // headers and directory of stored members
    constexpr long long kMost = (LLONG_MAX / 4) * 3 - kArchiveStructure;
    const long long archive = std::clamp(limit, 0LL, kMost) + kArchiveStructure;
    return (archive + 2) / 3 * 4;
}

}  // namespace orv::service
