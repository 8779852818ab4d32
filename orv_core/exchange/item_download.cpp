#include "orv_core/exchange/item_download.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "orv_core/core/bounds/answer_limits.hpp"
#include "orv_core/core/bounds/json_check.hpp"
#include "orv_core/core/bounds/parse_limits.hpp"
#include "orv_core/core/files/files.hpp"
#include "orv_core/core/files/installer.hpp"
#include "orv_core/core/host/host_commands.hpp"
#include "orv_core/core/http/py_request.hpp"
#include "orv_core/core/interp/bounded_parse.hpp"
#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/gil.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/text/text.hpp"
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
constexpr const char* kStatusAnswer = "the answer is a status ({}), not a configuration piece";
constexpr char32_t kByteOrderMark = 0xFEFF;

// The longest answer an item of the kind accepts: the texts that are
// parsed have bounds of their own; nothing: settings().max_answer_bytes.
std::optional<long long> answer_bound(ItemKind kind) {
    switch (kind) {
        case ItemKind::Settings: return core::answers::kSettingsBytes;
        case ItemKind::Certificates:
        case ItemKind::Dhparams: return core::answers::kRecordsBytes;
        default: return std::nullopt;
    }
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

// A settings or list answer whose "status" is "none": the back end holds
// nothing to install for the item, and says so on purpose. Only a text as
// short as a status answer counts: a long one is no such answer. `parsed` is
// the text's value when the caller has parsed it already (within wider
// limits, which give the same value).
bool says_none(const std::string& text, py::handle parsed = py::handle()) {
    if (!core::contains(text, "none") || core::parse_refusal(text, core::Syntax::Literal, core::answers::kStatusParse))
        return false;
    bool none = false;
    core::failure_of([&] {  // an answer that is no literal says nothing of the kind
        py::object answer = parsed ? py::reinterpret_borrow<py::object>(parsed) : core::interp::literal_eval(text);
        none = PyDict_Check(answer.ptr()) && py::reinterpret_borrow<py::dict>(answer).contains("status") &&
               py::object(answer[py::str("status")]).equal(py::str("none"));
    });
    return none;
}

// What a single-file kind's answer comes to: the text to install, or none,
// and then whether the back end said on purpose that it holds nothing.
struct Conversion {
    std::optional<std::string> data;
    bool says_none = false;
};

// One JSON line per setting, or nothing for an answer that is not a success
// (parsed once: whether it says "none" is read from the same value).
Conversion settings_lines(const std::string& text) {
    py::object answer = core::interp::literal_eval_within(text, core::answers::kSettingsParse);
    py::str status("status");
    if (!core::truth(answer)) return {std::nullopt, says_none(text, answer)};
    int has_status = PySequence_Contains(answer.ptr(), status.ptr());
    if (has_status < 0) throw py::error_already_set();
    if (!has_status || !py::object(answer[status]).equal(py::str("success")))
        return {std::nullopt, says_none(text, answer)};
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
    return {std::move(lines)};
}

std::optional<std::string> list_text(const std::string& text) {
    if (!core::contains(text, kStatusSuccess)) return std::nullopt;
    std::string rest;
    size_t pos = 0;
    for (size_t hit; (hit = text.find(kStatusSuccess, pos)) != std::string::npos; pos = hit + kStatusSuccess.size())
        rest.append(text, pos, hit - pos);
    rest.append(text, pos);
    return core::strip_ws(rest);
}

void restart_api_firewall(py::handle log) {
    auto error = core::failure_of([&] {
        if (core::api_firewall_status() != 0) return;
        core::log_msg(log, "info", "openapi", kRestarting);
        core::restart_api_firewall();
    });
    if (error) core::log_msg(log, "error", "os", core::fmt(kRestartFailed, {*error}));
}

// A file nobody else writes (an nginx piece, the stored OpenAPI schemas
// file): replaced as a whole when its content differs. It must exist.
core::Installed replace_whole(const std::string& fname, const std::string& data, py::handle log) {
    auto current = core::read_file_if_exists(fname);
    if (!current) throw core::OsError(ENOENT, fname);
    if (*current == data) return core::Installed::Unchanged;
    {
        core::StagedFile staged(fname, data);
        staged.set_mode(core::file_mode(fname));
        staged.commit();
    }
    core::log_msg(log, "info", "os", core::fmt(kUpdated, {fname}));
    return core::Installed::Replaced;
}

// What a replaced file (or record) calls for; true once it is done (an
// nginx reload that failed stays owed). The commands wait: no GIL.
bool follow_up(AfterChange after, py::handle log) {
    return core::without_gil([&] {
        switch (after) {
            case AfterChange::Nothing: break;
            case AfterChange::ReloadNginx: return core::nginx_reload(log);
            case AfterChange::RestartApiFirewall: restart_api_firewall(log); break;
        }
        return true;
    });
}

// Where the content of `text` begins: past the white space and byte-order
// marks before it (the end when there is nothing else).
size_t content_start(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const core::Utf8Char c = core::utf8_char_at(text, i);
        if (!core::is_space(c.cp) && c.cp != kByteOrderMark) return i;
        i += c.size;
    }
    return i;
}

// Why an answer holds no configuration piece: it is the back end's answer
// form for errors and "none" (a JSON object with a "status"), or it is blank
// where `blank_refused`.
std::optional<std::string> no_content(const std::string& text, bool blank_refused) {
    size_t start = content_start(text);
    if (start == text.size()) return blank_refused ? std::optional<std::string>(kEmptyAnswer) : std::nullopt;
    if (text[start] != '{') return std::nullopt;
    py::object answer;
    // A status answer is one small object: a longer text is a piece, and its
    // parse would cost in proportion to it.
    if (core::failure_of([&] {
            answer = core::interp::json_loads_within(std::string_view(text).substr(start), core::answers::kStatusParse);
        }))
        return std::nullopt;
    if (!PyDict_Check(answer.ptr())) return std::nullopt;
    PyObject* status = PyDict_GetItemString(answer.ptr(), "status");  // borrowed
    if (!status) return std::nullopt;
    return core::fmt(kStatusAnswer, {core::shortened(py::repr(status))});
}

// The write step of a single-file kind.
Downloaded write_item(const ItemPlan& plan, const ItemTargets& targets, const std::string& data, py::handle log) {
    core::Installed installed = core::Installed::Failed;
    auto error = core::failure_of([&] {
        const std::string& target = targets.file.path();
        if (plan.route == Route::SharedInstaller) {
            installed = core::install_file(target, data, [&] { return follow_up(plan.after, log); }, log);
            return;
        }
        installed = core::without_gil([&] { return replace_whole(target, data, log); });
        if (installed == core::Installed::Replaced) follow_up(plan.after, log);
    });
    if (error) {
        core::log_msg(log, "error", "os", core::fmt(kSaveFailed, {targets.shown, *error}));
        return Downloaded::Failed;
    }
    return installed == core::Installed::Failed ? Downloaded::Failed : Downloaded::Installed;
}

// The text to install for a single-file kind, or none (after its message,
// when the kind has one) for an answer that is not a success.
Conversion converted(const ItemPlan& plan, const std::string& text, py::handle log) {
    switch (plan.kind) {
        case ItemKind::Settings: return settings_lines(text);
        case ItemKind::List: {
            std::optional<std::string> data = list_text(text);
            const bool none = !data && says_none(text);
            return {std::move(data), none};
        }
        case ItemKind::OpenApi:
            if (auto bad = core::failure_of([&] { core::check_json_text(text); })) {
                core::log_msg(log, "error", "api", core::fmt(kNotJson, {plan.download_url, *bad}));
                return {};
            }
            return {text};
        case ItemKind::NginxPiece: return {text};
        case ItemKind::Certificates:
        case ItemKind::Dhparams: break;  // their records are installed one by one
    }
    return {};
}

// A successful answer's text, converted and installed.
Downloaded install_answer(const ItemPlan& plan, const ItemTargets& targets, const std::string& text,
                          py::handle log) {
    const std::string& url = plan.download_url;
    if (plan.refuse_status) {
        if (auto why = no_content(text, plan.refuse_blank)) {
            core::log_msg(log, "error", "api", core::fmt(kReceiveFailed, {url, *why}));
            return Downloaded::Failed;
        }
    }
    if (plan.route == Route::Records) {
        auto kind = plan.kind == ItemKind::Certificates ? core::RecordKind::Certificate : core::RecordKind::Dhparam;
        bool installed = install_records(text, url, kind, targets.dirs, [&] { return follow_up(plan.after, log); }, log);
        return installed ? Downloaded::Installed : Downloaded::Failed;
    }
    Conversion conversion = converted(plan, text, log);
    if (!conversion.data) return conversion.says_none ? Downloaded::NothingToInstall : Downloaded::Failed;
    return write_item(plan, targets, *conversion.data, log);
}

HandedPath handed_path(py::handle value) {
    std::string path;
    if (auto error = core::failure_of([&] { path = core::fs_path(value); })) return HandedPath::unusable(*error);
    return HandedPath(std::move(path));
}

}  // namespace

Downloaded download_item(const ItemPlan& plan, const ItemTargets& targets, const ItemAccess& access, py::handle log) {
    const std::string& url = plan.download_url;
    Downloaded result = Downloaded::Failed;
    auto error = core::failure_of([&] {
        auto resp = api_request("POST", url, access.auth_data, access.headers, access.proxies, py::none(),
                                api_timeout(), answer_bound(plan.kind));
        core::log_msg(log, "info", "api", core::fmt(kRequestData, {url, resp.repr()}));
        if (!resp.success()) {
            core::log_msg(log, "error", "api", core::fmt(kReceiveFailed, {url, resp.repr()}));
            return;
        }
        auto conversion = core::failure_of([&] {
            result = install_answer(plan, targets, core::utf8(core::http::response_text(resp)), log);
        });
        if (conversion) {
            result = Downloaded::Failed;
            core::log_msg(log, "error", "api", core::fmt(kReceiveFailed, {url, *conversion}));
        }
    });
    if (error) {
        log_receive_error(log, url, *error);
        return Downloaded::Failed;
    }
    return result;
}

HandedItem handed_item(std::string_view url, py::handle fname, py::handle fdir) {
    HandedPath file = handed_path(fname);
    ItemPlan plan = plan_item(url, file.if_usable());
    ItemTargets targets{std::move(file), core::printable(fname), {}};
    if (plan.kind == ItemKind::Certificates) {
        for (int i : {0, 1}) {
            py::object entry;
            auto error = core::failure_of([&] { entry = py::reinterpret_borrow<py::object>(fdir)[py::int_(i)]; });
            targets.dirs.push_back(error ? HandedPath::unusable(*error) : handed_path(entry));
        }
    } else if (plan.kind == ItemKind::Dhparams) {
        targets.dirs.push_back(handed_path(fdir));
    }
    return {std::move(plan), std::move(targets)};
}

void axo_oa_nginx_get_data(py::handle url, py::handle fname, py::handle fdir, py::handle auth_data,
                           py::handle headers, py::handle proxies, py::handle log) {
    const std::string shown = core::str_of(url);
    std::string url_text;
    if (auto error = core::failure_of([&] { url_text = core::http::url_from(url); })) {
        log_receive_error(log, shown, *error);
        return;
    }
    HandedItem item = handed_item(url_text, fname, fdir);
    download_item(item.plan, item.targets, ItemAccess{auth_data, headers, proxies}, log);
}

}  // namespace orv::exchange
