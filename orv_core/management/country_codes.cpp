#include "orv_core/management/country_codes.hpp"

#include <string>

#include "orv_core/core/bounds/answer_limits.hpp"
#include "orv_core/core/files/installer.hpp"
#include "orv_core/core/http/session.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/management/geo_service.hpp"

namespace orv::management {

namespace {

constexpr std::string_view kGeoccReceiveFailed = "An error occurred while receiving data from GeoCC server: {}";
constexpr std::string_view kRefused = "An error occurred while processing the data for from GeoCC server: {}";
constexpr std::string_view kProcessFailed = "An error occurred while processing data from GeoCC server: {}";

// The list as installed: the answer without its "status", in the
// interpreter's default JSON form, so that the same answer always gives the
// same bytes and an unchanged list never reloads nginx. The installer gets
// fname and fdir as the caller gave them and reports what it cannot use.
void install(py::handle answer, py::handle fname, py::handle fdir, py::handle log) {
    if (!is_success_record(answer)) return;
    if (PyObject_DelItemString(answer.ptr(), "status") != 0) throw py::error_already_set();
    py::str data = core::pystr(core::interp::json_dumps(answer));
    core::nginx_save_data(py::str("cc"), fdir, fname, data, log);
}

}  // namespace

void get_geocc(py::handle fname, py::handle fdir, py::handle geo_token, py::handle sys_proxy, py::handle headers,
               py::handle log) {
    const std::string token = register_token(geo_token);
    auto report = [&](std::string_view category, std::string_view tmpl, const std::string& text) {
        core::log_msg(log, "error", category, core::fmt(tmpl, {redact(text, token)}));
    };
    core::guarded(
        [&] {
            std::string url = core::geocc_api_uri() + std::string(kTokenParameter) + token_text(geo_token);
            core::http::Response result = geo_request(url, sys_proxy, headers, core::answers::kCountryCodesBytes);
            if (!result.success()) {
                report("geo", kRefused, result.repr());
                return;
            }
            core::guarded([&] { install(response_json(result, core::answers::kCountryCodesParse), fname, fdir, log); },
                          [&](const std::string& error) { report("geo", kProcessFailed, error); });
        },
        [&](const std::string& error) {
            report(core::http::error_category(error, "geo"), kGeoccReceiveFailed, error);
        });
}

}  // namespace orv::management
