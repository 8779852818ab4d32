#pragma once
// Files the service installs: read whole, and replaced as a whole through a
// staging file beside the target that is renamed over it, so that a reader
// sees either the old content or the new one and a failure leaves the old
// file as it was. Plain C++: no interpreter object, the GIL is not needed.
#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orv::core {

// An operating-system error, worded as the interpreter words its OSError:
// "[Errno 2] No such file or directory: 'path'".
struct OsError : std::runtime_error {
    OsError(int err, const std::string& path);
    OsError(int err, const std::string& from, const std::string& to);  // a rename
    OsError(const OsError& first, const std::string& also);             // first, then what else failed
    int err;
};

// A replacement whose renames took place, but whose directory could not be
// synced after them: the targets hold their new content (which a power loss
// may take back), so what follows a replacement is owed all the same.
struct DirectoryNotSynced : OsError {
    explicit DirectoryNotSynced(const OsError& e) : OsError(e) {}
};

// How the entries of a directory reach the disk after a rename in it: the
// directory's fsync, or what a test of native code has put in its place with
// a ScopedDirectorySync. Throws OsError.
using DirectorySync = std::function<void(const std::string& dir)>;
DirectorySync& directory_sync();

// Puts `sync` in the place of directory_sync() for its own lifetime, then
// puts back the one it found.
class ScopedDirectorySync {
public:
    explicit ScopedDirectorySync(DirectorySync sync);
    ~ScopedDirectorySync();
    ScopedDirectorySync(const ScopedDirectorySync&) = delete;
    ScopedDirectorySync& operator=(const ScopedDirectorySync&) = delete;

private:
    DirectorySync previous_;
};

// Whole writes and reads of a descriptor, through interruptions: false on an
// error (errno tells which) or an early end of what is read.
bool write_all(int fd, const char* data, size_t size);
bool read_all(int fd, char* out, size_t size);

// The whole content of `path`. Throws OsError (no such file, a directory,
// no permission).
std::string read_file(const std::string& path);
// The same, but nullopt when it does not exist.
std::optional<std::string> read_file_if_exists(const std::string& path);

// The permission bits of an existing file. Throws OsError.
mode_t file_mode(const std::string& path);

// "dir/name": one separator between the two, as os.path.join puts it.
std::string path_join(const std::string& dir, const std::string& name);

// The new content of `target`, written to `target` followed by ".tmp".
// The staging file is created afresh with `mode` (less the process's umask):
// a file of that name left over from before is removed first, so a key's
// staging file never inherits wider permission bits. The destructor removes
// the staging file unless commit() renamed it over the target, so no staged
// copy outlives a failure or an unchanged comparison.
class StagedFile {
public:
    // Throws OsError when the staging file cannot be created or written.
    StagedFile(std::string target, std::string_view content, mode_t mode = 0666);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    const std::string& target() const { return target_; }
    const std::string& staging_path() const { return staging_; }
    // MD5 (lower-case hex) of the staged content and of the installed
    // target; a missing target counts as empty content.
    const std::string& staged_md5() const { return staged_md5_; }
    std::string target_md5() const;
    // Gives the staging file exactly these permission bits (no umask), for
    // a replacement that keeps the installed file's mode.
    void set_mode(mode_t mode);
    // Renames the staging file over the target (which then has the staging
    // file's permission bits) and syncs the directory, so that the new
    // content survives a power loss once commit() returns. Throws OsError
    // when the rename failed: the target is unchanged; DirectoryNotSynced
    // when syncing the directory failed: it holds the new content.
    void commit();

private:
    friend void commit_together(std::initializer_list<StagedFile*> files);
    std::string target_, staging_, staged_md5_;
    bool pending_ = false;
};

// Renames the staging files over their targets, in order, as one unit
// (files nginx reads together, such as a certificate and its key): either
// every target ends up with its new content, or every one keeps its former
// file. Before a target other than the last is replaced, its former file is
// linked aside as "<target>.old", so that putting it back after a later
// rename failed is itself a rename, which needs no room for data; a target
// that did not exist is removed again. The directories are synced once all
// are in place, and nothing set aside stays behind. Throws OsError, the
// first failure, once the targets were put back; should one not go back, its
// failure is added to the text and its aside stays, the only link to its
// former file. Throws DirectoryNotSynced when every target is in place but a
// directory could not be synced.
void commit_together(std::initializer_list<StagedFile*> files);

}  // namespace orv::core
