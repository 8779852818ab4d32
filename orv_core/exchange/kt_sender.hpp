#pragma once
// The KT upload: training records posted one by one to KT.
#include <pybind11/pybind11.h>

namespace orv::exchange {

namespace py = pybind11;

// As exported: posts each non-empty record of `data_list`, in order, as the
// raw base64 text of its UTF-8 bytes (the record itself when it has none) to
// `set_kt_data_uri`, with the cookies of `cookie` and the headers of
// `headers`, one request per attempt on a session of its own. An attempt is
// bounded: connecting by settings().api_timeout (30 s), the whole request by
// settings().kt_request_timeout (120 s). A 20x answer accepts the record; a
// 4xx answer is retried after 30 s and the record dropped at the fifth; any
// other answer is retried every 30 s without limit; a failed request drops
// the record after a 5-s pause. Waits are scaled by settings().wait_scale.
// Returns None when the batch is through; never raises an ordinary error.
void kt_sender(py::handle data_list, py::handle set_kt_data_uri, py::handle api_proxy, py::handle headers,
               py::handle cookie, py::handle log, py::handle debug);

}  // namespace orv::exchange
