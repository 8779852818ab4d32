#include "orv_core/core/files/installer.hpp"

#include <optional>

#include "orv_core/core/files/files.hpp"
#include "orv_core/core/files/owed_reload.hpp"
#include "orv_core/core/host/host_commands.hpp"
#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/gil.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/state/log.hpp"

namespace orv::core {

namespace {

constexpr const char* kUpdated = "File {} has been updated";
constexpr const char* kSaveFailed = "An error occurred while processing data in nginx_save_data: {}";
constexpr const char* kStatusFailed = "An error occurred while processing nginx-debug service status: {}";
constexpr const char* kCompleted = "Command \"{}\" completed successfully";
constexpr const char* kExecFailed = "An error occurred while executing command \"{}\": {}";
constexpr std::string_view kReloadCommand = "service nginx reload";
constexpr mode_t kFileMode = 0666;  // less the umask, as the interpreter's open() creates files
constexpr mode_t kKeyMode = 0600;

// One file to install: its target, its new content and the permission bits
// it is created with.
struct NewFile {
    std::string target, content;
    mode_t mode = kFileMode;
};

// What one call installs, read from the arguments before any file is touched.
struct Installation {
    NewFile file;
    std::optional<NewFile> key;  // a certificate pair: the key beside the certificate
};

// record[member], with the interpreter's own error for a missing member or a
// value that is not a map. The error texts name the member, never a value.
py::object member(py::handle record, const char* name) {
    return py::reinterpret_borrow<py::object>(record)[py::str(name)];
}

std::string member_text(py::handle record, const char* name) {
    py::object v = member(record, name);
    if (!PyUnicode_Check(v.ptr()))
        throw py::type_error(std::string("record member '") + name + "' must be str, not " + core::py_errors::type_name(v));
    return core::utf8_strict(v);
}

// A C0 or C1 control character, DEL included, or the line and paragraph
// separators U+2028 and U+2029, which end a line for many log readers (UTF-8).
bool has_control_character(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) return true;
        if (text.compare(i, 3, "\xe2\x80\xa8") == 0 || text.compare(i, 3, "\xe2\x80\xa9") == 0) return true;
    }
    return false;
}

// The record's name is the stem of file names inside the item directories:
// anything that could leave them, or name the directory itself, is refused;
// so are control characters and line separators, which would split or forge
// a log line.
std::string record_name(py::handle record) {
    std::string name = member_text(record, "name");
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        has_control_character(name))
        throw py::value_error("the record's name is not a plain file name: " +
                              core::str_of(py::repr(member(record, "name"))));
    return name;
}

// Members and directories are read in a fixed order, so that a record with
// several faults is always reported by the same one.
Installation record_installation(RecordKind kind, py::handle record, const ItemDir& dir) {
    Installation inst;
    std::string name = record_name(record);
    if (kind == RecordKind::Certificate) {
        inst.file.content = member_text(record, "certificate");
        inst.file.target = core::path_join(dir(0), name + ".crt");
        std::string key = member_text(record, "certificate_key");
        inst.key = NewFile{core::path_join(dir(1), name + ".key"), std::move(key), kKeyMode};
    } else {
        inst.file.content = member_text(record, "dhparam");
        inst.file.target = core::path_join(dir(0), name + ".pem");
    }
    return inst;
}

// Renames the staged files over their targets as one unit, then runs what
// follows the replacement. Its reload is owed on disk (beside the first
// target) from before the first rename until `after` has done it. A directory
// that could not be synced after the renames is reported, but the files are
// in place: what follows a replacement follows all the same.
void put_in_place(std::initializer_list<core::StagedFile*> files, const AfterReplacement& after, py::handle log) {
    const std::string owed = (*files.begin())->target();
    core::mark_reload_owed(owed);
    std::optional<std::string> unsynced;
    try {
        core::commit_together(files);
    } catch (const core::DirectoryNotSynced& e) {
        unsynced = e.what();
    } catch (...) {
        core::reload_paid(owed);  // the targets went back, or the error names one that did not: no reload
        throw;
    }
    for (const core::StagedFile* file : files) core::log_msg(log, "info", "os", core::fmt(kUpdated, {file->target()}));
    if (unsynced) core::log_msg(log, "error", "api", core::fmt(kSaveFailed, {*unsynced}));
    if (after()) core::reload_paid(owed);
}

// One file; true when it was replaced.
bool replace_file(const NewFile& file, const AfterReplacement& after, py::handle log) {
    core::StagedFile staged(file.target, file.content, file.mode);
    if (staged.staged_md5() == staged.target_md5()) return false;
    put_in_place({&staged}, after, log);
    return true;
}

// A certificate and its key, as one pair; true when the pair was replaced.
bool replace_pair(const NewFile& certificate, const NewFile& private_key, const AfterReplacement& after,
                  py::handle log) {
    core::StagedFile crt(certificate.target, certificate.content, certificate.mode);
    core::StagedFile key(private_key.target, private_key.content, private_key.mode);
    // Both targets are read before either is replaced.
    bool crt_same = crt.staged_md5() == crt.target_md5();
    bool key_same = key.staged_md5() == key.target_md5();
    if (crt_same && key_same) return false;
    // nginx must never find a new certificate beside an old key: both go in,
    // or neither, and only a pair in place is reported.
    put_in_place({&crt, &key}, after, log);
    return true;
}

// Reads the installation (`read`, with the GIL) and carries it out without
// the GIL; every error ends in the catch-all message.
template <class Read>
Installed install(Read&& read, const AfterReplacement& after, py::handle log) {
    Installed result = Installed::Failed;
    auto error = core::failure_of([&] {
        Installation inst = read();
        without_gil([&] {
            bool replaced =
                inst.key ? replace_pair(inst.file, *inst.key, after, log) : replace_file(inst.file, after, log);
            result = replaced ? Installed::Replaced : Installed::Unchanged;
        });
    });
    if (error) {
        core::log_msg(log, "error", "api", core::fmt(kSaveFailed, {*error}));
        return Installed::Failed;
    }
    return result;
}

py::object entry(py::handle seq, int i) { return py::reinterpret_borrow<py::object>(seq)[py::int_(i)]; }

}  // namespace

bool nginx_reload(py::handle log) {
    std::string r_cmd(kReloadCommand);
    if (auto error = core::failure_of([&] {
            if (core::nginx_debug_running()) r_cmd = core::nginx_debug_form(r_cmd);
        }))
        core::log_msg(log, "error", "dyn", core::fmt(kStatusFailed, {*error}));

    int status = 0;
    if (auto error = core::failure_of([&] { status = core::run_service_command(r_cmd); })) {
        core::log_msg(log, "error", "dyn", core::fmt(kExecFailed, {r_cmd, *error}));
    } else if (status != 0) {
        core::log_msg(log, "error", "dyn",
                      core::fmt(kExecFailed, {r_cmd, core::nonzero_exit_text(core::command_words(r_cmd), status)}));
    } else {
        core::log_msg(log, "info", "dyn", core::fmt(kCompleted, {r_cmd}));
        return true;
    }
    return false;
}

Installed install_file(const std::string& target, std::string_view content, const AfterReplacement& after,
                       py::handle log) {
    return install([&] { return Installation{NewFile{target, std::string(content)}, std::nullopt}; }, after, log);
}

Installed install_record(RecordKind kind, py::handle record, const ItemDir& dir, const AfterReplacement& after,
                         py::handle log) {
    return install([&] { return record_installation(kind, record, dir); }, after, log);
}

void nginx_save_data(py::handle t, py::handle fdir, py::handle fname, py::handle data, py::handle log) {
    install(
        [&] {
            py::object kind = py::reinterpret_borrow<py::object>(t);
            if (kind.equal(py::str("certificate")))
                return record_installation(RecordKind::Certificate, data,
                                           [&](int i) { return core::fs_path(entry(fdir, i)); });
            if (kind.equal(py::str("dhparam")))
                return record_installation(RecordKind::Dhparam, data, [&](int) { return core::fs_path(fdir); });
            std::string target = core::fs_path(fname);
            return Installation{NewFile{std::move(target), core::utf8_strict(data)}, std::nullopt};
        },
        [&] { return nginx_reload(log); }, log);
}

}  // namespace orv::core
