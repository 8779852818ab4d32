#pragma once
// The hand-over of one request to a worker forked ahead of time (see
// worker_pool.hpp): what the handler hands over, how it travels, and the
// waiting worker's side.
//
// On a waiting worker's channel (a stream socket), the worker sends
// kWorkerReady once it is ready for its request (its start done); the
// service sends the request: its size (8 bytes, host order), then its bytes.
// The worker's exit code (int32) is its last act (see run_as_child).
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace orv::ml_service {

namespace py = pybind11;

// The handler holds a decoded zone whose interpreter's text would take more
// than its UTF-8 (one emoji in ASCII text makes every character take four
// bytes) as its UTF-8 (bytes) until it is used as a text: the replay to the
// API firewall and the worker, which receive texts. Makes every such zone
// of `jdata` its text, in place. GIL held.
void zones_as_texts(py::handle jdata);

// The worker's arguments besides its queue, as the handler has them.
struct Handover {
    py::object jdata, request_id, vhost, qw_resp_3, qw_resp_4, oa_result, ml_vhost, rf, vect, log;
    bool debug = false;
    py::object model_index;  // the position of ml_vhost's pair in the server's rf and vect
};

// The worker body's arguments after its queue, in the body's order (that of
// ai_processing): jdata, request_id, vhost, qw_resp_3, qw_resp_4, oa_result,
// ml_vhost, rf, vect, log, debug.
py::tuple body_arguments(const Handover& h);

// The request as a waiting worker receives it: the settings now, the worker
// body when a test has replaced it (`body`; null: ai_processing), and the
// hand-over without rf, vect and log, which the worker takes from its own
// copy of the server by model_index.
py::bytes encode_handover(const Handover& h, py::handle body);
// In the waiting worker: takes the request's settings and worker body as its
// own, and gives the hand-over back with rf, vect and log of its copy of
// `server`.
Handover decode_handover(const std::string& request, py::handle server);

constexpr char kWorkerReady = 'r';

// Sends the request on a waiting worker's channel; false (errno set, or 0 at
// an early end) when the worker is gone.
bool send_request(int channel, std::string_view request);

// The waiting worker's body, under the interpreter's start of a
// multiprocessing child: takes the manager connection it inherited
// (`manager`; -1: opens its own), says on `channel` that it is ready, waits
// for its one request and runs the worker body on it with `queue`. Returns
// without a request when the channel closes first (the pool was closed).
void serve_one_request(py::object queue, int channel, py::object server, int manager);

}  // namespace orv::ml_service
