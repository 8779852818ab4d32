/*
 * Asks a status endpoint, in one GET bounded by the status-probe answer size, whether it is
 * active, judged by the text "is_active" in its answer. An inner guard logs a failed reading of
 * the answer's text as a processing failure; the outer guard logs the request's failures as
 * receive errors.
 */
#include "orv_core/exchange/status_probe.hpp"

#include <string>

#include "orv_core/core/bounds/answer_limits.hpp"
#include "orv_core/core/http/py_request.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/exchange/api_request.hpp"

namespace orv::exchange {

bool get_url_status(py::handle url, py::handle headers, py::handle proxies, py::handle log) {
    const std::string shown = core::str_of(url);
    bool active = false;
    auto error = core::failure_of([&] {
        auto resp = api_request("GET", core::http::url_from(url), py::none(), headers, proxies, py::none(),
                                api_timeout(), core::answers::kStatusProbeBytes);
        // A non-20x answer is not an error: active stays false and nothing is logged.
        if (!resp.success()) return;
        auto reading = core::failure_of([&] {
            active = core::utf8(core::http::response_text(resp)).find("is_active") != std::string::npos;
        });
        if (reading) core::log_msg(log, "error", "api", core::fmt(kProcessFailed, {shown, *reading}));
    });
    if (error) log_receive_error(log, shown, *error);
    // False whenever the outer guard caught anything, even if the text had already been found.
    return active && !error;
}

}  // namespace orv::exchange
