#include "orv_core/core/installer.hpp"

#include <optional>

#include "orv_core/core/files.hpp"
#include "orv_core/core/host_commands.hpp"
#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/gil.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/log.hpp"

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

// What one call installs, read from the arguments before any file is touched.
struct Installation {
    std::string target, content;
    // A certificate pair: the key file beside the certificate above.
    std::optional<std::pair<std::string, std::string>> key;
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

// A C0 or C1 control character, DEL included (UTF-8).
bool has_control_character(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) return true;
    }
    return false;
}

// The record's name is the stem of file names inside the item directories:
// anything that could leave them, or name the directory itself, is refused;
// so are control characters, which would split or forge a log line.
std::string record_name(py::handle record) {
    std::string name = member_text(record, "name");
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        has_control_character(name))
        throw py::value_error("the record's name is not a plain file name: " +
                              core::str_of(py::repr(member(record, "name"))));
    return name;
}

py::object entry(py::handle seq, int i) { return py::reinterpret_borrow<py::object>(seq)[py::int_(i)]; }

Installation read_arguments(py::handle t, py::handle fdir, py::handle fname, py::handle data) {
    Installation inst;
    if (py::reinterpret_borrow<py::object>(t).equal(py::str("certificate"))) {
        std::string name = record_name(data);
        inst.content = member_text(data, "certificate");
        inst.target = core::path_join(core::fs_path(entry(fdir, 0)), name + ".crt");
        std::string key = member_text(data, "certificate_key");
        inst.key.emplace(core::path_join(core::fs_path(entry(fdir, 1)), name + ".key"), std::move(key));
    } else if (py::reinterpret_borrow<py::object>(t).equal(py::str("dhparam"))) {
        std::string name = record_name(data);
        inst.content = member_text(data, "dhparam");
        inst.target = core::path_join(core::fs_path(fdir), name + ".pem");
    } else {
        inst.target = core::fs_path(fname);
        inst.content = core::utf8_strict(data);
    }
    return inst;
}

// One file; true when it was replaced.
bool install_file(const std::string& target, std::string_view content, py::handle log) {
    core::StagedFile staged(target, content, kFileMode);
    if (staged.staged_md5() == staged.target_md5()) return false;
    staged.commit();
    core::log_msg(log, "info", "os", core::fmt(kUpdated, {target}));
    return true;
}

// A certificate and its key, as one pair; true when the pair was replaced.
bool install_pair(const Installation& inst, py::handle log) {
    core::StagedFile crt(inst.target, inst.content, kFileMode);
    core::StagedFile key(inst.key->first, inst.key->second, kKeyMode);
    // Both targets are read before either is replaced.
    bool crt_same = crt.staged_md5() == crt.target_md5();
    bool key_same = key.staged_md5() == key.target_md5();
    if (crt_same && key_same) return false;
    crt.commit();
    core::log_msg(log, "info", "os", core::fmt(kUpdated, {crt.target()}));
    key.commit();
    core::log_msg(log, "info", "os", core::fmt(kUpdated, {key.target()}));
    return true;
}

bool report_failure(py::handle log, const std::string& error) {
    core::log_msg(log, "error", "api", core::fmt(kSaveFailed, {error}));
    return false;
}

}  // namespace

void nginx_reload(py::handle log) {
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
    }
}

void nginx_save_data(py::handle t, py::handle fdir, py::handle fname, py::handle data, py::handle log) {
    save_data(t, fdir, fname, data, log);
}

bool save_data(py::handle t, py::handle fdir, py::handle fname, py::handle data, py::handle log) {
    auto error = core::failure_of([&] {
        Installation inst = read_arguments(t, fdir, fname, data);
        without_gil([&] {
            bool replaced = inst.key ? install_pair(inst, log) : install_file(inst.target, inst.content, log);
            if (replaced) nginx_reload(log);
        });
    });
    return error ? report_failure(log, *error) : true;
}

}  // namespace orv::core
