#pragma once
// The GeoIP branch of the management handler: one look-up under the 2-s limit
// and one GeoIP reply on the connection.
#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <string_view>

#include "orv_core/core/bounds/byte_budget.hpp"

namespace orv::management {

namespace py = pybind11;

// The management server's values that a GeoIP request uses, read once per
// connection, and the connection's share of the server's memory, which the
// look-up enlarges and holds until it ends; the server, whose rates bound
// the look-up's failure lines.
struct GeoContext {
    py::object log, geo_token, sys_proxy, headers;
    std::shared_ptr<core::ByteShare> share;
    py::object server;
};

// Handles a request that holds `geoip`: writes the success form or the
// failure form of the GeoIP reply with `send`, which writes all of it on the
// connection. Errors it does not handle itself (a failed write of the reply)
// reach the caller.
void handle_geoip_request(const py::dict& jdata, const std::function<void(std::string_view)>& send,
                          const GeoContext& ctx);

}  // namespace orv::management
