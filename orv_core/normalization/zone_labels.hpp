#pragma once
// Firewall zone labels and the origin record of a training record.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::normalization {

namespace py = pybind11;

// Internal zone names -> the firewall's labels ("args|body" -> "ARGS|BODY").
std::string zone_replace(std::string_view z);

// The origin record: "{'zone': 'base64 of its text', ...}" for the distinct
// zones of `znlst` in their first order. `data` holds (zone, text) pairs, the
// texts UTF-8. A zone missing from `data`, or a text holding a lone
// surrogate, logs the origin message and gives nullopt. Takes the GIL itself
// only to log.
std::optional<std::string> mz_origin_gen(const std::vector<std::pair<std::string, std::string>>& data,
                                         const std::vector<std::string>& znlst, std::string_view request_id,
                                         py::handle log);

// The exported form on interpreter objects (GIL held): the record text, or
// False after the logged message.
py::object mz_origin_gen(py::handle data, py::handle znlst, py::handle request_id, py::handle log);

}  // namespace orv::normalization
