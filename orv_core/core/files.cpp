/*
 * Reads, writes, renames and removes files through POSIX calls, and turns each failure into a
 * FileError whose text os_error_text builds from errno and the name. The Fd guard closes its
 * descriptor on every exit. write_file closes it explicitly so that a failed close is reported,
 * not lost. replace_file writes a temporary file beside the target and relies on rename_file to
 * swap it in.
 */
#include "orv_core/core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orv::core {

namespace {

// fail never returns, so callers can end a failing path without a return value.
[[noreturn]] void fail(int err, std::string_view name) { throw FileError(os_error_text(err, name)); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now, so that an error of the close is reported.
    int close() {
        int rc = ::close(fd_);
        // fd_ becomes -1 even when close failed, so the destructor never closes the same
        // descriptor number again.
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

}  // namespace

std::string os_error_text(int err, std::string_view name) {
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + std::string(name) + "'";
}

bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string read_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail(errno, path);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // An interrupted read retries; a read of 0 bytes is the end of the file.
            if (errno == EINTR) continue;
            fail(errno, path);
        }
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

void write_file(const std::string& path, std::string_view bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) fail(errno, path);
    while (!bytes.empty()) {
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, path);
        }
        // write may take only part of the bytes; the rest goes out on the next pass.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (fd.close() != 0) fail(errno, path);
}

void replace_file(const std::string& path, std::string_view bytes) {
    std::string tmp = path + ".tmp";
    write_file(tmp, bytes);
    rename_file(tmp, path);
}

void rename_file(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0)
        throw FileError(os_error_text(errno, from) + " -> '" + to + "'");
}

void remove_file_if_exists(const std::string& path) {
    // A missing file counts as success; any other unlink failure throws.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(errno, path);
}

}  // namespace orv::core
