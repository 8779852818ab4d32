#pragma once
// The nginx reload that a replacement of a file nginx reads owes, kept on
// disk until it has succeeded: an empty marker beside the replaced file (its
// path followed by ".reload"), written before the first rename and removed
// once a reload has exited 0. A process that ends in between (killed,
// crashed), or a reload that fails (exits non-zero, cannot run, outlives its
// time limit), leaves the marker to the next start, which reloads nginx for
// it (settle_owed_reloads); otherwise the replaced file, found unchanged
// after the start, would never be followed by a reload. A power loss needs
// no marker: nginx starts afresh and reads the files as they are, so markers
// are not synced.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace orv::core {

namespace py = pybind11;

// Writes the marker of `target` (an existing one is kept). Throws OsError.
void mark_reload_owed(const std::string& target);

// Removes the marker of `target`: nginx has been reloaded successfully since
// `target` was replaced, or it was not replaced. One that cannot be removed stays, and
// costs one needless reload at the next start.
void reload_paid(const std::string& target);

// At start-up, before anything is installed: when files in `dirs` still owe
// their reload (a directory that does not exist holds none), logs "nginx is
// reloaded for files replaced before the last stop: {}" (info, dyn) with
// those files, reloads nginx (nginx_reload) and, when the reload succeeded,
// removes their markers (a failed one leaves them to the next start). A
// directory that cannot be read is logged as "An error occurred while
// looking for reloads owed to nginx: {}" (error, os), and the others are
// still dealt with. Call it without the GIL.
void settle_owed_reloads(const std::vector<std::string>& dirs, py::handle log);

}  // namespace orv::core
