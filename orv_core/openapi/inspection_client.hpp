#pragma once
// The inspection client: replays an analysis request to the API firewall and
// turns its answer into the OpenAPI inspection result.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace orv::openapi {

namespace py = pybind11;

// The inspection result of the API firewall's answer: "method#" + base64 of
// the 405 text for 405, the 422 rejection's first zone for 422 (for HEAD,
// whose answer has no body, the result of a rejection that names no zone),
// "" for any other status. `method` and `uri` fill the 405 text;
// `request_id` names the request in the message of a 422 answer that
// cannot be read.
std::string inspection_result(long status, std::string_view body, py::handle method, py::handle uri,
                              py::handle request_id, py::handle log);

// As exported: never raises; every failure is logged under "openapi" and
// gives "". The API firewall is reached at settings().api_host:api_port.
// Needs the GIL (released while the request is under way).
py::str oa_request_processing(py::handle schema_name, py::handle jdata, py::handle request_id, py::handle log);

}  // namespace orv::openapi
