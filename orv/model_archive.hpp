#pragma once
// Extraction of a model archive (a zip file) into the models directory.
// Plain C++ (libzip), no interpreter object.
//
// A member goes to its stored path below the models directory: the empty
// components of its name (a leading "/"), "." and ".." are dropped, so that
// nothing is written outside it; its directories are made as needed, and a
// member whose name ends in "/" only makes a directory. What no cleaning
// makes safe refuses the whole archive before anything is written, with an
// error that shows the name escaped and bounded: a control character in the
// name (the C0 and C1 controls, DEL, U+2028, U+2029), a component longer
// than a file name may be, a path longer than the file system takes, more
// than 32 components, a name that leaves no file, or one that begins with a
// staging directory's name. No symbolic link is ever created or followed.
// The bytes written for the whole archive are counted against `limit`.
//
// A model is a pair of files that only work together, so an archive is
// installed whole or not at all: its members are extracted into a staging
// directory inside the models directory (the same file system, even where
// that directory is a mount of its own, so that a move is a rename), and
// their files are moved into place only once the whole archive is out and
// on disk. A failure before that (a full disk, a damaged member, a member
// whose place holds a directory, or whose directory's place holds a file)
// leaves the models directory as it was. Before the first move the staging
// directory is renamed to mark it complete; after the mark only renames
// remain: an install interrupted during them is finished by
// recover_interrupted_install, and one interrupted before is removed by it.
// Both names begin with ".", so no model-file pattern ever matches them.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv::service {

// The staging directories, by name inside the models directory.
inline constexpr const char* kStagingPartial = ".orv-models-partial";
inline constexpr const char* kStagingComplete = ".orv-models-complete";

// A failure once files began to move into place: `dir` may hold some of the
// archive's files beside former ones until recover_interrupted_install
// finishes the install.
struct InstallInterrupted : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Checks every member's name of `zip_path`, extracts the members into the
// staging directory of `dir`, in the archive's order, then moves the files
// into `dir`, each replacing the file of its path. After each member's
// extraction, successful or not, calls `extracted` with the member's name;
// the first failure then throws std::runtime_error with its text, and `dir`
// keeps what it had. A refused name throws before any member is extracted.
// A failure during the moves throws InstallInterrupted. A staging directory
// left from before must have been dealt with by recover_interrupted_install.
void extract_archive(const std::string& zip_path, const std::string& dir, long long limit,
                     const std::function<void(const std::string&)>& extracted);

// What an interrupted install left in `dir`.
enum class Leftover { None, Incomplete, Complete };

// Deals with what an interrupted install left in `dir`: an incomplete
// staging directory is removed, the files of a complete one are moved into
// place. Returns what it found. Throws std::runtime_error when that fails;
// what is left then waits for the next call.
Leftover recover_interrupted_install(const std::string& dir);

// The names left in the complete staging directory of `dir`: the files of
// an interrupted install not yet moved into place. None when there is no
// such directory; throws std::runtime_error when it cannot be listed.
std::vector<std::string> files_left_to_install(const std::string& dir);

// The longest model answer that can carry an archive whose members extract
// to at most `limit` bytes: the archive's base64 text, the archive allowed
// its own headers and directory on top of its members.
long long model_answer_limit(long long limit);

}  // namespace orv::service
