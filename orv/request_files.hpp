#pragma once
// Clean-up of the request-files directory: regular files older than five
// days are removed.
#include <functional>
#include <string>

namespace orv::service {

inline constexpr int kRequestFileDays = 5;

// Removes each regular file (symbolic links followed for the test) directly
// in `dir` whose modification time is strictly before now - 5 days, calling
// `removed` with its path. A missing directory is no error. The first error
// ends the pass: throws with the error's text.
void remove_old_request_files(const std::string& dir, double now,
                              const std::function<void(const std::string&)>& removed);

}  // namespace orv::service
