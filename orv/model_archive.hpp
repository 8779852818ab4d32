#pragma once
// Extraction of a model archive (a zip file) into the models directory.
// Plain C++ (libzip), no interpreter object.
//
// The archive comes from outside, so its member names are kept below the
// directory: a leading "/" and the components "." and ".." are dropped, no
// symbolic link is ever created or followed below the directory (a member
// whose path meets one fails), and every file is written under a temporary
// name and renamed into place once complete, so a failure leaves no partly
// written member under its real name. The bytes written for the whole
// archive are counted against `limit`.
#include <functional>
#include <string>

namespace orv::service {

// Extracts every member of `zip_path` into `dir`, in the archive's order;
// a member whose name ends in "/" only creates its directory; missing
// directories are created; an existing file is replaced. After each
// member's attempt, successful or not, calls `extracted` with the member's
// name; the first failure then throws std::runtime_error with its text.
void extract_archive(const std::string& zip_path, const std::string& dir, long long limit,
                     const std::function<void(const std::string&)>& extracted);

// The longest model answer that can carry an archive whose members extract
// to at most `limit` bytes: the archive's base64 text, the archive allowed
// its own headers and directory on top of its members.
long long model_answer_limit(long long limit);

}  // namespace orv::service
