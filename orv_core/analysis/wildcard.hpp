#pragma once
// File-name wildcards as the interpreter's fnmatch/glob read them: "*" any
// run, "?" one character, "[...]" a class ("!" negates; "^" is literal; a
// "]" right after the opening is a member; an unclosed "[" is literal;
// reversed ranges match nothing). Case-sensitive; works on code points.
#include <string>
#include <string_view>
#include <vector>

namespace orv::analysis {

bool wildcard_match(std::u32string_view pattern, std::u32string_view name);

// The direct entries of `dir` whose names the last-component pattern
// matches, as glob lists them: in the directory's own order, "." and ".."
// never, and names beginning with "." only when the pattern does. A missing
// or unreadable directory gives none. Names and paths are the file system's
// bytes; pattern and names are compared after the same UTF-8 decoding.
struct DirMatch {
    std::string name;  // the entry's name
    std::string path;  // dir joined with name, as os.path.join joins them
};
std::vector<DirMatch> glob_dir(const std::string& dir, std::string_view pattern);

}  // namespace orv::analysis
