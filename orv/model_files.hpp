#pragma once
// Finding model files by name pattern, as the interpreter's glob finds them
// in one directory: shell-style wildcards, case-sensitive, a name beginning
// with "." matched only by a pattern beginning with "." and never a name in
// a subdirectory. Plain C++.
#include <string>
#include <vector>

namespace orv::service {

// The paths (directory joined with name) of the entries of `dir` whose
// names match `pattern`, in listing order; none when `dir` cannot be listed.
std::vector<std::string> matching_files(const std::string& dir, const std::string& pattern);

}  // namespace orv::service
