#pragma once
// Plain file operations with the interpreter's wording of their failures, for
// the files the service writes and installs.
#include <stdexcept>
#include <string>
#include <string_view>

namespace orv::core {

// A failed file operation; what() is worded as the interpreter words an
// OSError with a file name: "[Errno 2] No such file or directory: '/x/y'".
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "[Errno N] <reason>: '<name>'"
std::string os_error_text(int err, std::string_view name);

// True when anything exists at the path.
bool path_exists(const std::string& path);

// The whole content of a file.
std::string read_file(const std::string& path);

// Creates or truncates the file (permission bits 0666 less the umask) and
// writes the bytes.
void write_file(const std::string& path, std::string_view bytes);

// Writes the bytes to path + ".tmp" and renames that over the path, so that a
// reader sees the old content or the new one, never a part. A failed write
// leaves the path as it was.
void replace_file(const std::string& path, std::string_view bytes);

void rename_file(const std::string& from, const std::string& to);

// Removes the file when one exists at the path.
void remove_file_if_exists(const std::string& path);

}  // namespace orv::core
