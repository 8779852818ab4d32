#include "orv/model_archive.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "orv/runtime.hpp"
#include "orv_core/core/files/files.hpp"
#include "orv_core/core/processes/unique_fd.hpp"
#include "orv_core/core/text/text.hpp"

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

// One character of `s` at `i`: its code point and length in bytes, or -1
// and 1 for a byte that begins no well-formed UTF-8 sequence.
std::pair<long, size_t> next_char(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return b(k) >= lo && b(k) <= hi; };
    unsigned c = b(0);
    if (c < 0x80) return {static_cast<long>(c), 1};
    if (c >= 0xC2 && c <= 0xDF && cont(1)) return {static_cast<long>(((c & 0x1F) << 6) | (b(1) & 0x3F)), 2};
    if (c >= 0xE0 && c <= 0xEF) {
        unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        if (cont(1, lo, hi) && cont(2))
            return {static_cast<long>(((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3};
    }
    if (c >= 0xF0 && c <= 0xF4) {
        unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        if (cont(1, lo, hi) && cont(2) && cont(3))
            return {static_cast<long>(((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                                      (b(3) & 0x3F)),
                    4};
    }
    return {-1, 1};
}

// What ends or bends a log line: the C0 and C1 controls, DEL, and the line
// and paragraph separators.
bool is_control(long cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029; }

// A member's name for a message: quoted, its controls, its backslashes and
// the bytes that are no UTF-8 escaped, at most 1,000 characters of it shown
// and then its length, so that the archive decides neither the lines nor
// the size of the log.
std::string shown_name(std::string_view name) {
    constexpr size_t kShownChars = 1000;
    std::string out = "'";
    size_t shown = 0, length = 0;
    for (size_t i = 0; i < name.size(); ++length) {
        auto [cp, n] = next_char(name, i);
        std::string piece;
        char esc[16];
        if (cp < 0) {
            std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(name[i]));
            piece = esc;
        } else if (is_control(cp)) {
            std::snprintf(esc, sizeof esc, cp <= 0xFF ? "\\x%02lx" : "\\u%04lx", cp);
            piece = esc;
        } else if (cp == '\\') {
            piece = "\\\\";
        } else {
            piece.assign(name.substr(i, n));
        }
        size_t width = (cp < 0 || is_control(cp) || cp == '\\') ? piece.size() : 1;
        if (shown + width <= kShownChars) {
            out += piece;
            shown += width;
        } else {
            shown = kShownChars + 1;  // nothing more is shown
        }
        i += n;
    }
    out += "'";
    if (shown > kShownChars) out += "... (" + std::to_string(length) + " characters)";
    return out;
}

// Past this many components a member's path is refused: each directory
// level costs descriptors while the install moves it into place, and no
// model archive nests deeply.
constexpr size_t kMostComponents = 32;

// Where a member goes below the models directory: the components of its
// name, without the empty ones (a leading "/", a doubled one), "." and "..",
// so that nothing is written outside the models directory; a name ending in
// "/" names a directory.
struct Place {
    std::vector<std::string> parts;
    bool directory = false;

    std::string path() const { return core::join(parts, "/"); }
    // How many leading components must be directories.
    size_t directories() const { return directory ? parts.size() : parts.size() - 1; }
};

Place place_of(std::string_view name) {
    Place place;
    place.directory = !name.empty() && name.back() == '/';
    for (size_t begin = 0; begin <= name.size();) {
        size_t end = std::min(name.find('/', begin), name.size());
        std::string_view part = name.substr(begin, end - begin);
        if (!part.empty() && part != "." && part != "..") place.parts.emplace_back(part);
        begin = end + 1;
    }
    return place;
}

// Why a member cannot be installed at `place`, or nothing: what no cleaning
// of its name makes safe. Control characters could forge a log line when the
// name is logged; a component or a path too long for the file system, or a
// path too deep, could not be made or moved.
std::optional<std::string> refusal(std::string_view name, const Place& place, const std::string& staging) {
    if (name.empty()) return "its name is empty";
    for (size_t i = 0; i < name.size();) {
        auto [cp, n] = next_char(name, i);
        if (cp >= 0 && is_control(cp)) return "its name holds a control character";
        i += n;
    }
    for (const std::string& part : place.parts)
        if (part.size() > NAME_MAX)
            return "a component of its name is longer than " + std::to_string(NAME_MAX) + " bytes";
    if (place.parts.size() > kMostComponents)
        return "its name has more than " + std::to_string(kMostComponents) + " components";
    if (core::path_join(staging, place.path()).size() >= PATH_MAX)
        return "its path is longer than " + std::to_string(PATH_MAX - 1) + " bytes";
    if (place.parts.empty() && !place.directory) return "it names no file below the models directory";
    if (!place.parts.empty() && (place.parts[0] == kStagingPartial || place.parts[0] == kStagingComplete))
        return "its name is the staging directory's";
    return std::nullopt;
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

// Syncs the directory `fd` and every directory below it: their entries reach
// the disk.
void sync_tree(int fd, const std::string& path) {
    sync(fd, path);
    for (const std::string& name : names_in(fd, path)) {
        struct stat st;
        std::string sub_path = core::path_join(path, name);
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw core::OsError(errno, sub_path);
        if (!S_ISDIR(st.st_mode)) continue;
        UniqueFd sub = open_dir_at(fd, name.c_str());
        if (!sub) throw core::OsError(errno, sub_path);
        sync_tree(sub.get(), sub_path);
    }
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
            sync(sub_to.get(), target);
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

// A member's place in the models directory must be one the moves can take:
// each of its directories a directory or nothing yet (never a symbolic link,
// which is not followed), and a file's own place no directory (a symbolic
// link there is replaced, not followed).
void check_place(int base, const Place& place, const std::string& dir) {
    UniqueFd held;
    int at = base;
    std::string path = dir;
    for (size_t i = 0; i < place.parts.size(); ++i) {
        const std::string& part = place.parts[i];
        path = core::path_join(path, part);
        struct stat st;
        if (::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return;  // made by the moves, with all below it
            throw core::OsError(errno, path);
        }
        if (i == place.directories()) {  // a file's own place
            if (S_ISDIR(st.st_mode)) throw core::OsError(EISDIR, path);
            return;
        }
        if (!S_ISDIR(st.st_mode)) throw core::OsError(ENOTDIR, path);
        held = open_dir_at(at, part.c_str());
        if (!held) throw core::OsError(errno, path);
        at = held.get();
    }
}

class Extractor {
public:
    Extractor(zip_t* za, const std::string& dir, long long limit)
        : za_(za), dir_(dir), partial_(core::path_join(dir, kStagingPartial)), limit_(limit),
          base_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (!base_) throw core::OsError(errno, dir);
    }
    ~Extractor() {
        if (staging_ && !committed_) discard();
    }

    // Before anything is written: every member must have a place below the
    // models directory that the moves can take.
    void check(const std::vector<std::string>& names, const std::vector<Place>& places) {
        for (size_t i = 0; i < names.size(); ++i) {
            if (auto why = refusal(names[i], places[i], partial_))
                throw std::runtime_error("The model archive's member " + shown_name(names[i]) + " is refused: " + *why);
            check_place(base_.get(), places[i], dir_);
        }
    }

    void begin() {
        remove_tree(partial_);
        if (::mkdirat(base_.get(), kStagingPartial, 0700) != 0) throw core::OsError(errno, partial_);
        staging_ = open_dir_at(base_.get(), kStagingPartial);
        if (!staging_) {
            int err = errno;
            discard();
            throw core::OsError(err, partial_);
        }
    }

    // The member's directories are made as needed, then its file written.
    void member(zip_uint64_t index, const Place& place) {
        UniqueFd held;
        int at = staging_.get();
        std::string target = dir_;  // errors name the member's place
        for (size_t i = 0; i < place.directories(); ++i) {
            target = core::path_join(target, place.parts[i]);
            held = open_subdir(at, place.parts[i], target);
            at = held.get();
        }
        if (place.directory) return;
        target = core::path_join(target, place.parts.back());
        UniqueFd out(::openat(at, place.parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                              0666));
        if (!out) throw core::OsError(errno, target);
        copy_member(index, out.get(), target);
        sync(out.get(), target);
        if (int err = out.close()) throw core::OsError(err, target);
    }

    // The whole archive is out and on disk: the staging directory is marked
    // complete, and its files go into place. What can fail is done before
    // the mark; after it only the renames of files into places checked just
    // before remain, so an install is never left half-way by a failure of
    // its own.
    void commit(const std::vector<Place>& places) {
        sync_tree(staging_.get(), partial_);
        for (const Place& place : places) check_place(base_.get(), place, dir_);
        std::string complete = core::path_join(dir_, kStagingComplete);
        if (::renameat(base_.get(), kStagingPartial, base_.get(), kStagingComplete) != 0)
            throw core::OsError(errno, partial_, complete);
        // The mark reaches the disk before any move does; when it cannot, it
        // is taken back, and the install has not begun.
        if (::fsync(base_.get()) != 0) {
            int err = errno;
            if (::renameat(base_.get(), kStagingComplete, base_.get(), kStagingPartial) == 0)
                throw core::OsError(err, dir_);
        }
        committed_ = true;
        try {
            move_into_place(base_.get(), dir_);
        } catch (const std::exception& e) {
            throw InstallInterrupted(e.what());
        }
    }

private:
    void discard() {
        std::error_code ec;
        std::filesystem::remove_all(partial_, ec);  // best effort: the next attempt removes what is left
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
    zip_int64_t count = zip_get_num_entries(za.get(), 0);
    std::vector<std::string> names;
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), 0);
        if (!raw) throw std::runtime_error(zip_path + ": " + zip_strerror(za.get()));
        names.emplace_back(raw);
    }
    std::vector<Place> places;
    places.reserve(names.size());
    for (const std::string& name : names) places.push_back(place_of(name));
    Extractor extractor(za.get(), dir, limit);
    extractor.check(names, places);
    extractor.begin();
    for (size_t i = 0; i < names.size(); ++i) {
        std::exception_ptr failure;
        try {
            extractor.member(static_cast<zip_uint64_t>(i), places[i]);
        } catch (...) {
            failure = std::current_exception();
        }
        extracted(names[i]);
        if (failure) std::rethrow_exception(failure);
    }
    extractor.commit(places);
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

std::vector<std::string> files_left_to_install(const std::string& dir) {
    UniqueFd base(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base) {
        if (errno == ENOENT) return {};
        throw core::OsError(errno, dir);
    }
    std::string staged = core::path_join(dir, kStagingComplete);
    UniqueFd fd = open_dir_at(base.get(), kStagingComplete);
    if (!fd) {
        if (errno == ENOENT) return {};
        throw core::OsError(errno, staged);
    }
    return names_in(fd.get(), staged);
}

long long model_answer_limit(long long limit) {
    constexpr long long kArchiveStructure = 1LL << 20;  // headers and directory of stored members
    constexpr long long kMost = (LLONG_MAX / 4) * 3 - kArchiveStructure;
    const long long archive = std::clamp(limit, 0LL, kMost) + kArchiveStructure;
    return (archive + 2) / 3 * 4;
}

}  // namespace orv::service
