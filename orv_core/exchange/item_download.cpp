#include "orv_core/exchange/item_download.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "orv_core/core/answer_limits.hpp"
#include "orv_core/core/files.hpp"
#include "orv_core/core/http/py_request.hpp"
#include "orv_core/core/installer.hpp"
#include "orv_core/core/json_check.hpp"
#include "orv_core/core/interp/bounded_parse.hpp"
#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/log.hpp"
#include "orv_core/core/process.hpp"
#include "orv_core/core/text.hpp"
#include "orv_core/exchange/api_request.hpp"
#include "orv_core/exchange/records.hpp"

namespace orv::exchange {

namespace {

constexpr std::string_view kStatusSuccess = "{'status': 'success'}";
constexpr std::u32string_view kLimitWord = U"qwaf_limit";
constexpr const char* kNotJson = "An error occurred while reading data in JSON format from {}: {}";
constexpr const char* kSaveFailed = "An error occurred while saving data to file {}: {}";
constexpr const char* kUpdated = "File {} has been updated";
constexpr const char* kRestarting = "Quelvar API Firewall: service will be restarted";
constexpr const char* kRestartFailed = "An error occurred while restarting Quelvar API Firewall: {}";
constexpr const char* kEmptyAnswer = "the answer is empty";

enum class Kind { Settings, OpenApi, Records, NginxPiece, List };

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

Kind kind_of(const std::string& url, py::handle fname) {
    if (PyUnicode_Check(fname.ptr()) && has(core::utf8(fname), "settings.db")) return Kind::Settings;
    if (has(url, "/get_openapi_")) return Kind::OpenApi;
    if (has(url, "/nginx/get_certificate") || has(url, "/nginx/get_dhparam")) return Kind::Records;
    if (has(url, "/nginx/get_")) return Kind::NginxPiece;
    return Kind::List;
}

// The longest answer an item of the kind accepts: the texts that are
// parsed have bounds of their own; nothing: settings().max_answer_bytes.
std::optional<long long> answer_bound(Kind kind) {
    if (kind == Kind::Settings) return core::answers::kSettingsBytes;
    if (kind == Kind::Records) return core::answers::kRecordsBytes;
    return std::nullopt;
}

// re.sub(r"qwaf_limit\s*", "", value) for a text; the interpreter's error for
// any other value.
py::object without_limit_word(py::handle value) {
    if (!PyUnicode_Check(value.ptr()))
        throw py::type_error(core::py_errors::not_a_pattern_subject(value));
    std::u32string text = core::to_u32(core::utf8(value)), out;
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, kLimitWord.size(), kLimitWord) == 0) {
            i += kLimitWord.size();
            while (i < text.size() && core::is_space(text[i])) ++i;
        } else {
            out.push_back(text[i++]);
        }
    }
    return core::pystr(core::to_utf8(out));
}

// One JSON line per setting, or nothing for an answer that is not a success.
std::optional<std::string> settings_lines(const std::string& text) {
    py::object answer = core::interp::literal_eval_within(text, core::answers::kSettingsParse);
    py::str status("status");
    if (!core::truth(answer)) return std::nullopt;
    int has_status = PySequence_Contains(answer.ptr(), status.ptr());
    if (has_status < 0) throw py::error_already_set();
    if (!has_status || !py::object(answer[status]).equal(py::str("success"))) return std::nullopt;
    if (PyObject_DelItem(answer.ptr(), status.ptr()) != 0) throw py::error_already_set();
    std::string lines;
    bool first = true;
    for (auto item : py::reinterpret_borrow<py::dict>(answer)) {
        py::object value = py::reinterpret_borrow<py::object>(item.second);
        if (core::truth(value)) {
            int limited = PySequence_Contains(value.ptr(), core::pystr("qwaf_limit").ptr());
            if (limited < 0) throw py::error_already_set();
            if (limited) value = without_limit_word(value);
        }
        py::dict line;
        line[item.first] = value;
        if (!first) lines.push_back('\n');
        lines += core::interp::json_dumps(line);
        first = false;
    }
    return lines;
}

// A settings or list answer whose "status" is "none": the back end holds
// nothing to install for the item, and says so on purpose. Only a text as
// short as a status answer is read: a long one is no such answer.
bool says_none(const std::string& text) {
    if (!has(text, "none")) return false;
    bool none = false;
    core::failure_of([&] {  // an answer that is no literal says nothing of the kind
        py::object answer = core::interp::literal_eval_within(text, core::answers::kStatusParse);
        none = PyDict_Check(answer.ptr()) && py::reinterpret_borrow<py::dict>(answer).contains("status") &&
               py::object(answer[py::str("status")]).equal(py::str("none"));
    });
    return none;
}

std::optional<std::string> list_text(const std::string& text) {
    if (!has(text, kStatusSuccess)) return std::nullopt;
    std::string rest;
    size_t pos = 0;
    for (size_t hit; (hit = text.find(kStatusSuccess, pos)) != std::string::npos; pos = hit + kStatusSuccess.size())
        rest.append(text, pos, hit - pos);
    rest.append(text, pos);
    return core::to_utf8(core::strip(core::to_u32(rest)));
}

void restart_api_firewall(py::handle log) {
    auto error = core::failure_of([&] {
        if (core::command_runner()({"service", "api_firewall", "status"}, core::Discard::Stdout) != 0) return;
        core::log_msg(log, "info", "openapi", kRestarting);
        core::command_runner()({"service", "api_firewall", "restart"}, core::Discard::StdoutAndStderr);
    });
    if (error) core::log_msg(log, "error", "os", core::fmt(kRestartFailed, {*error}));
}

// A file nobody else writes (an nginx piece, the stored OpenAPI schemas
// file): replaced as a whole when its content differs. It must exist.
void install_direct(const std::string& fname, const std::string& data, const std::string& url, py::handle log) {
    auto current = core::read_file_if_exists(fname);
    if (!current) throw core::OsError(ENOENT, fname);
    if (*current == data) return;
    {
        core::StagedFile staged(fname, data);
        staged.set_mode(core::file_mode(fname));
        staged.commit();
    }
    core::log_msg(log, "info", "os", core::fmt(kUpdated, {fname}));
    if (has(url, "/get_openapi_schemas")) restart_api_firewall(log);
}

// The write step: true when the text is installed (or already was).
bool write_item(const std::string& url, py::handle fname, py::handle fdir, const std::string& data, py::handle log) {
    bool installed = false;
    auto error = core::failure_of([&] {
        std::string target = core::fs_path(fname);
        if (has(target, "/qwaf/conf/global/db/")) {
            installed = core::save_data(py::str("dyn_db"), fdir, fname, core::pystr(data), log);
            return;
        }
        py::gil_scoped_release nogil;
        install_direct(target, data, url, log);
        installed = true;
    });
    if (error) core::log_msg(log, "error", "os", core::fmt(kSaveFailed, {core::str_of(fname), *error}));
    return installed && !error;
}

}  // namespace

bool download_item(py::handle url, py::handle fname, py::handle fdir, py::handle auth_data, py::handle headers,
                   py::handle proxies, py::handle log) {
    std::string shown = core::str_of(url);
    bool installed = false;
    auto error = core::failure_of([&] {
        std::string target = core::http::url_from(url);
        for (const char* piece : {"/nginx/get_nginx", "/nginx/get_vhost", "/nginx/get_upstream"})
            if (ends_with(target, piece)) target += "?format=nginx";
        shown = target;
        auto resp = api_request("POST", target, auth_data, headers, proxies, py::none(), api_timeout(),
                                answer_bound(kind_of(target, fname)));
        core::log_msg(log, "info", "api", core::fmt(kRequestData, {shown, resp.repr()}));
        if (!resp.success()) {
            core::log_msg(log, "error", "api", core::fmt(kReceiveFailed, {shown, resp.repr()}));
            return;
        }
        auto conversion = core::failure_of([&] {
            std::string text = core::utf8(core::http::response_text(resp));
            std::optional<std::string> data;
            switch (kind_of(target, fname)) {
                case Kind::Settings:
                    data = settings_lines(text);
                    if (!data) installed = says_none(text);
                    break;
                case Kind::OpenApi: {
                    auto bad = core::failure_of([&] { core::check_json_text(text); });
                    if (bad)
                        core::log_msg(log, "error", "api", core::fmt(kNotJson, {shown, *bad}));
                    else
                        data = text;
                    break;
                }
                case Kind::Records: installed = install_records(text, shown, fdir, log); return;
                case Kind::NginxPiece:
                    // An empty piece would empty nginx's configuration for good.
                    if (text.empty())
                        core::log_msg(log, "error", "api", core::fmt(kReceiveFailed, {shown, kEmptyAnswer}));
                    else
                        data = text;
                    break;
                case Kind::List:
                    data = list_text(text);
                    if (!data) installed = says_none(text);
                    break;
            }
            if (data) installed = write_item(target, fname, fdir, *data, log);
        });
        if (conversion) {
            installed = false;
            core::log_msg(log, "error", "api", core::fmt(kReceiveFailed, {shown, *conversion}));
        }
    });
    if (error) {
        log_receive_error(log, shown, *error);
        return false;
    }
    return installed;
}

void axo_oa_nginx_get_data(py::handle url, py::handle fname, py::handle fdir, py::handle auth_data,
                           py::handle headers, py::handle proxies, py::handle log) {
    download_item(url, fname, fdir, auth_data, headers, proxies, log);
}

}  // namespace orv::exchange
