/*
 * Installs the records listed in a JSON answer, or empties the item's directories when the answer
 * holds none. install_records parses the text under kRecordsParse and accepts only a map whose
 * status is "success" (its "configuration") or "none". It logs anything else and returns false.
 * Each record goes to core::install_record, with its directory looked up by index. A "none" status
 * or an empty configuration recreates every handed directory empty instead, through
 * recreate_empty, with the GIL released.
 */
#include "orv_core/exchange/records.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "orv_core/core/bounds/answer_limits.hpp"
#include "orv_core/core/files/files.hpp"
#include "orv_core/core/files/installer.hpp"
#include "orv_core/core/interp/bounded_parse.hpp"
#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/text/text.hpp"
#include "orv_core/exchange/api_request.hpp"

namespace orv::exchange {

namespace {

constexpr const char* kNotAnObject = "An error occurred while receiving data from {}: the data is not in JSON format: {}";
constexpr const char* kClearFailed = "An error occurred while deleting certs, private or dh directory: {}";

// Removes `dir` with everything below it and creates it again, empty, with
// its former permission bits (at most `max_mode`). A missing path is left
// missing.
void recreate_empty(const std::string& dir, mode_t max_mode) {
    // stat follows links, so st holds the mode that is restored afterwards.
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
        // A missing directory leaves nothing to clear.
        if (errno == ENOENT) return;
        throw core::OsError(errno, dir);
    }
    struct stat lst;
    // A symbolic link is refused, even one that points to a directory, so its target is never
    // emptied.
    if (::lstat(dir.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
        throw std::runtime_error("Cannot call rmtree on a symbolic link");
    if (!S_ISDIR(st.st_mode)) throw core::OsError(ENOTDIR, dir);
    std::filesystem::remove_all(dir);
    // The directory is created 0700 first and then set by chmod. chmod ignores the umask, so the
    // former bits return masked by max_mode: 0755 with max 0700 gives 0700, and with 07777 it
    // stays 0755.
    if (::mkdir(dir.c_str(), 0700) != 0) throw core::OsError(errno, dir);
    if (::chmod(dir.c_str(), st.st_mode & max_mode) != 0) throw core::OsError(errno, dir);
}

// How a malformed answer is named in a message: the kind of value or the
// status, never the value, which may hold private keys.
std::string kind_of(py::handle value) { return core::py_errors::type_name(value); }

std::string status_shown(py::handle status) {
    // A text status appears through its shortened repr; any other type appears only by its type
    // name.
    if (PyUnicode_Check(status.ptr())) return "unexpected status " + core::shortened(core::str_of(py::repr(status)));
    return "unexpected status of type " + kind_of(status);
}

}  // namespace

bool install_records(const std::string& text, const std::string& url, core::RecordKind kind,
                     const std::vector<HandedPath>& dirs, const std::function<bool()>& after_replacement,
                     py::handle log) {
    py::object records;
    bool answered = false;
    auto error = core::failure_of([&] {
        // An answer past kRecordsParse's bounds or invalid JSON throws, and the throw is reported
        // below with kReceiveFailed.
        py::object answer = core::interp::json_loads_within(text, core::answers::kRecordsParse);
        if (!PyDict_Check(answer.ptr())) {
            core::log_msg(log, "error", "api", core::fmt(kNotAnObject, {url, kind_of(answer)}));
            return;
        }
        // A missing "status" key, like a missing "configuration" or "description" below, throws
        // and is reported the same way.
        py::object status = answer[py::str("status")];
        if (status.equal(py::str("success"))) {
            records = answer[py::str("configuration")];
        } else if (status.equal(py::str("none"))) {
            records = py::none();
        } else if (status.equal(py::str("fail"))) {
            core::log_msg(log, "error", "api",
                          core::fmt(kReceiveFailed, {url, core::shortened(core::str_of(answer[py::str("description")]))}));
            return;
        } else {
            core::log_msg(log, "error", "api", core::fmt(kReceiveFailed, {url, status_shown(status)}));
            return;
        }
        answered = true;
    });
    if (error) {
        core::log_msg(log, "error", "api", core::fmt(kReceiveFailed, {url, *error}));
        return false;
    }
    // Every unusable answer returns false without touching the directories.
    if (!answered) return false;

    // A non-empty configuration is installed; None or an empty list falls through to clearing.
    if (core::truth(records)) {
        auto dir = [&](int i) -> std::string {
            // An index past the handed directories raises like a Python list index.
            if (static_cast<size_t>(i) >= dirs.size()) throw py::index_error("list index out of range");
            return dirs[i].path();
        };
        bool all = true;
        for (py::handle record : records) {
            // A record that is no map or has no "name" ends the loop, with its own error.
            (void)py::object(py::reinterpret_borrow<py::object>(record)[py::str("name")]);
            core::Installed installed = core::install_record(kind, record, dir, after_replacement, log);
            // The call comes before `&& all`, so every record is installed even after one fails,
            // and any failure makes the result false.
            all = installed != core::Installed::Failed && all;
        }
        return all;
    }

    auto clearing = core::failure_of([&] {
        // The key directory is recreated without group or other access.
        std::vector<std::pair<std::string, mode_t>> paths;
        // Index 1 is the key directory and is capped at 0700; the others keep all their former
        // bits.
        for (size_t i = 0; i < dirs.size(); ++i) paths.emplace_back(dirs[i].path(), i == 1 ? 0700 : 07777);
        // The paths are gathered while the GIL is held; only the filesystem work runs without it.
        py::gil_scoped_release nogil;
        // The first failure stops the loop, so later directories are not recreated.
        for (auto& [dir, max_mode] : paths) recreate_empty(dir, max_mode);
    });
    if (clearing) core::log_msg(log, "error", "api", core::fmt(kClearFailed, {*clearing}));
    // True when each directory was recreated or was missing.
    return !clearing;
}

}  // namespace orv::exchange
