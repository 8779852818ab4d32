/*
 * Builds the inventory of model files in a directory. It collects the distinct names of files
 * ending in "_rf.ml", in the order glob_dir yields them, and for each name one MD5 over every file
 * matching name + "*.ml", read in sorted path order. Paths stay file-system bytes throughout and
 * are decoded to str only for logging and for the returned objects. get_models_dict converts the
 * path while holding the GIL, then releases it for the scan, and build_models_inventory reacquires
 * it only to decode. A failure during the build is logged under "ml", and whatever was gathered
 * before it is still returned.
 */
#include "orv_core/analysis/models_inventory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>

#include "orv_core/analysis/wildcard.hpp"
#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/processes/unique_fd.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/text/digest.hpp"

namespace orv::analysis {

namespace {

const std::string kRfSuffix = "_rf.ml";

// File-system bytes -> text, as the interpreter decodes file names.
py::str fs_text(const std::string& bytes) {
    // Decodes with the interpreter's file-system encoding; a null result means an exception is
    // set.
    PyObject* o = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

std::string fs_utf8(const std::string& bytes) {
    // Callers run with the GIL released, so it is taken just for the decode.
    py::gil_scoped_acquire gil;
    return core::utf8(fs_text(bytes));
}

// An OS error worded as the interpreter words it: "[Errno N] reason: 'path'".
[[noreturn]] void throw_os_error(int err, const std::string& path) {
    std::string shown;
    {
        py::gil_scoped_acquire gil;
        // repr() quotes the decoded path as the interpreter's own OS error messages do.
        shown = core::utf8(py::repr(fs_text(path)));
    }
    throw std::runtime_error(core::py_errors::os_error(err) + ": " + shown);
}

std::string without_all(std::string text, const std::string& part) {
    // Removes every occurrence, not only the suffix: "a_rf.ml_b_rf.ml" becomes "a_b".
    for (size_t pos; (pos = text.find(part)) != std::string::npos;) text.erase(pos, part.size());
    return text;
}

// MD5 of the files' contents, one after another.
std::string md5_of_files(const std::vector<std::string>& paths) {
    core::Md5 d;
    // One 1 MiB buffer is reused for every file.
    std::vector<char> buf(1 << 20);
    for (const auto& path : paths) {
        core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) throw_os_error(errno, path);
        while (true) {
            ssize_t n = ::read(fd.get(), buf.data(), buf.size());
            if (n < 0) {
                // A read interrupted by a signal is retried instead of reported.
                if (errno == EINTR) continue;
                throw_os_error(errno, path);
            }
            if (n == 0) break;
            d.update(std::string_view(buf.data(), static_cast<size_t>(n)));
        }
    }
    // One digest over the concatenated contents, so the order of `paths` changes the result.
    return d.hex();
}

}  // namespace

constexpr const char* kProcessingFailed = "An error occurred while processing new models: {}";

ModelsInventory build_models_inventory(const std::string& models_dir, py::handle log) {
    ModelsInventory inv;
    auto error = core::failure_of([&] {
        for (const auto& m : glob_dir(models_dir, "*" + kRfSuffix))
            inv.models_list.push_back(without_all(m.name, kRfSuffix));
        // Keeps the first occurrence of each name, preserving glob order.
        std::vector<std::string> distinct;
        for (auto& name : inv.models_list)
            if (std::find(distinct.begin(), distinct.end(), name) == distinct.end())
                distinct.push_back(name);
        inv.models_list = std::move(distinct);

        for (const auto& name : inv.models_list) {
            std::vector<std::string> paths;
            // The name goes into the pattern as it is: its wildcards act as such.
            for (auto& m : glob_dir(models_dir, name + "*.ml")) paths.push_back(m.path);
            // A name whose pattern matches nothing gets no digest entry.
            if (paths.empty()) continue;
            // Sorting makes the digest independent of the order glob_dir returns.
            std::sort(paths.begin(), paths.end());
            std::string digest = md5_of_files(paths);
            inv.models_dict.emplace_back(name, digest);
            core::log_msg(log, "info", "os", core::fmt("{} md5: {}", {fs_utf8(name), digest}));
        }
        core::log_msg(log, "info", "ml", "Models processing finished");
    });
    if (error) core::log_msg(log, "error", "ml", core::fmt(kProcessingFailed, {*error}));
    return inv;
}

py::tuple get_models_dict(py::handle models_dir, py::handle log) {
    ModelsInventory inv;
    std::string dir_bytes;
    auto error = core::failure_of([&] {
        // The interpreter's path rules: str or a path-like object giving str.
        py::object path = py::reinterpret_steal<py::object>(PyOS_FSPath(models_dir.ptr()));
        if (!path) throw py::error_already_set();
        // A bytes path is rejected with the interpreter's TypeError wording.
        if (!PyUnicode_Check(path.ptr()))
            throw py::type_error("Can't mix strings and bytes in path components");
        py::object b = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(path.ptr()));
        if (!b) throw py::error_already_set();
        dir_bytes = py::bytes(b);
    });
    if (error) {
        core::log_msg(log, "error", "ml", core::fmt(kProcessingFailed, {*error}));
    } else {
        // The scan and hashing run without the GIL.
        py::gil_scoped_release nogil;
        inv = build_models_inventory(dir_bytes, log);
    }
    py::list models_list;
    py::dict models_dict;
    // If the path conversion failed, these stay an empty list and an empty dict.
    for (const auto& name : inv.models_list) models_list.append(fs_text(name));
    for (const auto& [name, digest] : inv.models_dict) models_dict[fs_text(name)] = py::str(digest);
    return py::make_tuple(models_list, models_dict);
}

}  // namespace orv::analysis
