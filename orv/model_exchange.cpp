#include "orv/model_exchange.hpp"

#include <unistd.h>

#include <cerrno>

#include "orv/model_archive.hpp"
#include "orv/model_files.hpp"
#include "orv/runtime.hpp"
#include "orv_core/core/bounds/answer_limits.hpp"
#include "orv_core/core/bounds/parse_limits.hpp"
#include "orv_core/core/files/files.hpp"
#include "orv_core/core/http/session.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/text/base64.hpp"
#include "orv_core/core/text/text.hpp"

namespace orv::service {

namespace {

constexpr long kInstall = 202;
constexpr long kRemove = 203;
constexpr long kNotModified = 304;
constexpr const char* kArchiveName = "models.zip";

void rebuild_inventory(Service& s) {
    s.models_dict = bound("get_models_dict")(s.paths.models_dir, s.log)[py::int_(1)];
}

// The body of a model request: base64 of the JSON text of the inventory.
std::string inventory_body(const Service& s) {
    std::string json = core::utf8(core::interp::json_dumps_fn(s.models_dict));
    return core::b64encode(json);
}

// Finishes or removes what an interrupted install left, and says so. True
// when that moved files into place.
bool finish_interrupted_install(Service& s) {
    const std::string& dir = s.paths.models_dir;
    Leftover found;
    {
        py::gil_scoped_release nogil;
        found = recover_interrupted_install(dir);
    }
    if (found == Leftover::Incomplete)
        say(s.log, "info", "os",
            core::fmt("An incomplete model installation has been removed: {}", {core::path_join(dir, kStagingPartial)}));
    else if (found == Leftover::Complete)
        say(s.log, "info", "os",
            core::fmt("An interrupted model installation has been completed: {}",
                      {core::path_join(dir, kStagingComplete)}));
    return found == Leftover::Complete;
}

// Writes the archive whole, then installs it whole (a failure leaves the
// models as they were). Sets `changed` once files have moved into place:
// an archive refused or failed before that changes nothing the next process
// would load, and must not restart the service in every cycle it is sent.
// The archive goes after every attempt: a partly written one must not keep
// the space of a full disk. The inventory is rebuilt after every attempt
// too, so that the next model request describes what is on disk, whatever
// happened.
void install_archive(Service& s, py::handle response, bool& changed) {
    const std::string& dir = s.paths.models_dir;
    std::string body = py::bytes(response.attr("content"));
    std::string zip_path = core::path_join(dir, kArchiveName);
    long long limit = core::settings().model_archive_limit;
    try {
        if (finish_interrupted_install(s)) changed = true;
        py::gil_scoped_release nogil;
        try {
            write_file(zip_path, core::b64decode_lenient(body));
            extract_archive(zip_path, dir, limit, [&](const std::string& name) {
                py::gil_scoped_acquire gil;
                say(s.log, "info", "os", core::fmt("Models extracted: {}", {core::shortened(name)}));
            });
        } catch (const InstallInterrupted&) {
            changed = true;
            ::unlink(zip_path.c_str());
            throw;
        } catch (...) {
            ::unlink(zip_path.c_str());
            throw;
        }
        changed = true;
        if (::unlink(zip_path.c_str()) != 0) throw core::OsError(errno, zip_path);
    } catch (...) {
        rebuild_inventory(s);
        throw;
    }
    rebuild_inventory(s);
}

// Each element names a removal prefix before its first ":"; the model files
// whose names begin with it go. Only a list of texts names files.
void remove_models(Service& s, py::handle response) {
    py::bytes content = response.attr("content");
    // Checked before it is decoded (the answer may be as long as an archive),
    // and only then: its text is the same bytes.
    core::check_parse_limits(std::string_view(content), core::Syntax::Literal, core::answers::kRemovalListParse);
    py::object text = content.attr("decode")("UTF-8");
    py::object removal = core::interp::ast_literal_eval(text);
    if (!PyList_Check(removal.ptr()) && !PyTuple_Check(removal.ptr()))
        throw std::runtime_error("the removal list is not a list: " + core::shortened(core::str_of(py::repr(removal))));
    for (py::handle element : removal) {
        core::guarded(
            [&] {
                py::object prefix = element.attr("split")(":")[py::int_(0)];
                std::string p = core::utf8(prefix);
                if (p.find('\0') == std::string::npos)  // a NUL would cut the pattern short
                    for (const auto& path : matching_files(s.paths.models_dir, p + "*.ml"))
                        if (::unlink(path.c_str()) != 0) throw core::OsError(errno, path);
                say(s.log, "info", "os", core::fmt("Models removed: {}", {core::shortened(p)}));
            },
            [&](const std::string& err) {
                say(s.log, "error", "os",
                    core::fmt("An error occurred while removing the models ({}): {}", {core::shortened(core::str_of(element)), err}));
            });
    }
    rebuild_inventory(s);
}

}  // namespace

bool UnfinishedInstall::mixes(const std::string& model_name) const {
    if (unlisted) return true;
    for (const std::string& f : files)
        if (f == model_name + "_rf.ml" || f == model_name + "_vect.ml") return true;
    return false;
}

UnfinishedInstall recover_model_install(Service& s) {
    UnfinishedInstall unfinished;
    const std::string& dir = s.paths.models_dir;
    core::guarded(
        [&] {
            finish_interrupted_install(s);
            std::string zip_path = core::path_join(dir, kArchiveName);
            if (::unlink(zip_path.c_str()) != 0 && errno != ENOENT) throw core::OsError(errno, zip_path);
        },
        [&](const std::string& err) {
            say(s.log, "error", "os",
                core::fmt("An error occurred while recovering an interrupted model installation: {}", {err}));
            // What is still staged did not reach its place: the model it
            // belongs to may have its other file new already.
            py::gil_scoped_release nogil;
            if (!core::failure_of([&] { unfinished.files = files_left_to_install(dir); })) {
                if (!unfinished.files.empty()) unfinished.staging = core::path_join(dir, kStagingComplete);
            } else {
                unfinished.unlisted = true;
                unfinished.staging = core::path_join(dir, kStagingComplete);
            }
        });
    return unfinished;
}

void exchange_models(Service& s) {
    bool changed = false;
    auto err = core::failure_of([&] {
        py::object mlvh_list_new = bound("get_vhosts_list")(s.mlvh_list, s.uris.get_vhosts_uri, s.fw.key,
                                                            s.fw.api_proxy, s.headers, s.log, s.debug());
        changed = mlvh_list_new.not_equal(s.mlvh_list);
        if (changed) say(s.log, "info", "ml", "The list of Quelvar AI virtual hosts has been changed");
        if (!py::bool_(s.mlvh_list)) return;
        const std::string& uri = s.uris.get_models_uri;
        long status = kInstall;
        while (status == kInstall) {
            py::object session = bound("init_session")();
            // The answer carries a whole archive: its bound is the archive's,
            // not an ordinary answer's. Like every answer of the back end it
            // is bounded in time by its progress (api_timeout's per-read and
            // minimum-rate span), so that a slow but steady link completes it.
            session.attr("max_answer_bytes") =
                model_answer_limit(core::settings().model_archive_limit);
            py::dict cookie;
            cookie["key"] = s.fw.key;
            py::object r = session.attr("post")(uri, py::arg("data") = py::bytes(inventory_body(s)),
                                                py::arg("cookies") = cookie, py::arg("headers") = s.headers,
                                                py::arg("proxies") = s.fw.api_proxy,
                                                py::arg("timeout") = core::settings().api_timeout);
            status = r.attr("status_code").cast<long>();
            std::string answer = core::str_of(py::repr(r));
            if (core::http::is_success_status(status)) {
                if (s.conf.debug) say(s.log, "debug", "api", core::fmt("Request data from {}: {}", {uri, answer}));
                if (status == kInstall) {
                    install_archive(s, r, changed);
                } else if (status == kRemove) {
                    changed = true;
                    remove_models(s, r);
                }
            } else if (status == kNotModified) {
                if (s.conf.debug) say(s.log, "debug", "api", core::fmt("Request data from {}: {}", {uri, answer}));
            } else {
                say(s.log, "error", "api",
                    core::fmt("An error occurred while receiving data from {}: {}", {uri, answer}));
            }
        }
    });
    if (err) {
        say(s.log, "error", core::http::error_category(*err, "api"),
            core::fmt("An error occurred while receiving the models from Quelvar WAF API: {}", {*err}));
        if (err->find("Cannot allocate memory") != std::string::npos ||
            err->find("Too many open files") != std::string::npos)
            self_restart(s.log, "error");
    }
    if (changed) self_restart(s.log, "info");
}

}  // namespace orv::service
