/*
 * Moves one analysis request from the handler to a worker forked ahead of time, and runs that
 * worker's side. encode_handover pickles an 11-slot tuple: the settings' current values, the
 * worker body given by the caller (None when null), the eight kSent members, then debug.
 * decode_handover reverses this in the worker: it applies the settings and body to that process
 * first, then fills rf, vect and log from the worker's own server view at model_index.
 * send_request and receive_request frame the pickle with an 8-byte size. serve_one_request fixes
 * descriptors and the manager connection, signals ready, waits for the request, decodes it and
 * calls the body.
 */
#include "orv_core/ml_service/handover.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>

#include "orv_core/core/bounds/protocol.hpp"
#include "orv_core/core/files/files.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/state/message_rate.hpp"
#include "orv_core/ml_service/manager_connection.hpp"
#include "orv_core/ml_service/server_view.hpp"
#include "orv_core/ml_service/worker_process.hpp"

namespace orv::ml_service {

namespace {

using Member = py::object Handover::*;

// The body's arguments after its queue, in its order; debug follows them.
constexpr Member kBodyArguments[] = {&Handover::jdata,     &Handover::request_id, &Handover::vhost,
                                     &Handover::qw_resp_3, &Handover::qw_resp_4,  &Handover::oa_result,
                                     &Handover::ml_vhost,  &Handover::rf,         &Handover::vect,
                                     &Handover::log};
// What a request carries after the settings and the body; debug follows them.
constexpr Member kSent[] = {&Handover::jdata,     &Handover::request_id, &Handover::vhost,
                            &Handover::qw_resp_3, &Handover::qw_resp_4,  &Handover::oa_result,
                            &Handover::ml_vhost,  &Handover::model_index};
// Slot layout of the request tuple: settings at 0, body at 1, the eight kSent members at 2 to 9,
// and debug at kDebugAt = 2 + 8 = 10, so the tuple has 11 slots.
constexpr size_t kSettingsAt = 0, kBodyAt = 1, kSentFrom = 2, kDebugAt = kSentFrom + std::size(kSent);

// The reference policy wraps the process's own settings object without copying or owning it, so
// assignments made through it change the live settings.
py::object settings_object() { return py::cast(&core::settings(), py::return_value_policy::reference); }

// The settings' names: the properties of their class, found once.
const py::list& setting_names() {
    // Built on the first call with the GIL held and kept for the rest of the process, so the class
    // is scanned only once.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::list> names;  // as core/interp's facilities
    return names
        .call_once_and_store_result([] {
            py::list list;
            // Only the class's own __dict__ is read, so properties inherited from base classes and
            // plain attributes or methods are left out.
            for (auto item : py::type::of(settings_object()).attr("__dict__").cast<py::dict>())
                if (PyObject_IsInstance(item.second.ptr(), reinterpret_cast<PyObject*>(&PyProperty_Type)) == 1)
                    list.append(item.first);
            return list;
        })
        .get_stored();
}

py::dict settings_now() {
    py::object settings = settings_object();
    py::dict now;
    // A snapshot of every property's value at this moment, keyed by its name.
    for (py::handle name : setting_names()) now[name] = settings.attr(name);
    return now;
}

void take_settings(py::handle now) {
    py::object settings = settings_object();
    // Each assignment goes through the property's setter, and any Python error it raises
    // propagates out of decode_handover.
    for (auto item : now.cast<py::dict>()) settings.attr(item.first) = item.second;
}

// The request sent by send_request; nothing when the channel closed first.
std::optional<std::string> receive_request(int channel) {
    uint64_t size = 0;
    // The 8-byte size in host order comes first; a channel that closes before it has fully arrived
    // yields nothing.
    if (!core::read_all(channel, reinterpret_cast<char*>(&size), sizeof size)) return std::nullopt;
    // The buffer is sized from the received length; a size of 0 gives an empty request.
    std::string request(size, '\0');
    if (!core::read_all(channel, request.data(), size)) return std::nullopt;
    return request;
}

}  // namespace

void zones_as_texts(py::handle jdata) {
    // A jdata that is not a dict is left as it is.
    if (!PyDict_Check(jdata.ptr())) return;
    for (auto name : core::kZones) {
        py::str key(name.data(), name.size());
        // The reference is borrowed. A null result with no error set means the key is absent,
        // which is not a failure.
        PyObject* zone = PyDict_GetItemWithError(jdata.ptr(), key.ptr());
        if (!zone && PyErr_Occurred()) throw py::error_already_set();
        // Absent zones and zones that are already text are skipped, so a second call changes
        // nothing.
        if (!zone || !PyBytes_Check(zone)) continue;
        py::str text = core::pystr(std::string_view(PyBytes_AS_STRING(zone), PyBytes_GET_SIZE(zone)));
        if (PyDict_SetItem(jdata.ptr(), key.ptr(), text.ptr()) != 0) throw py::error_already_set();
    }
}

py::tuple body_arguments(const Handover& h) {
    // There are ten kBodyArguments plus one slot for debug, making 11.
    py::tuple args(std::size(kBodyArguments) + 1);
    size_t i = 0;
    for (Member m : kBodyArguments) args[i++] = h.*m;
    args[i] = py::bool_(h.debug);
    return args;
}

py::bytes encode_handover(const Handover& h, py::handle body) {
    py::tuple request(kDebugAt + 1);
    request[kSettingsAt] = settings_now();
    // A null handle becomes None, which decode_handover passes on to replace_worker_body.
    request[kBodyAt] = body ? body : py::none();
    size_t i = kSentFrom;
    for (Member m : kSent) request[i++] = h.*m;
    request[kDebugAt] = py::bool_(h.debug);
    // Protocol -1 selects pickle's highest protocol.
    return core::interp::pickle_dumps(request, -1);
}

Handover decode_handover(const std::string& request, py::handle server) {
    py::tuple r = core::interp::pickle_loads(py::bytes(request));
    // Settings and the body are applied before the members are read.
    take_settings(r[kSettingsAt]);
    replace_worker_body(r[kBodyAt]);
    Handover h;
    size_t i = kSentFrom;
    // Only the eight sent members are filled by position; rf, vect and log stay empty until the
    // view supplies them below.
    for (Member m : kSent) h.*m = r[i++];
    zones_as_texts(h.jdata);
    h.debug = r[kDebugAt].cast<bool>();
    // The view comes from the worker's own copy of the server, so the models are never pickled.
    // model_index is used as a Python index into its rf and vect.
    std::shared_ptr<const ServerView> view = server_view(server);
    h.rf = view->rf[h.model_index];
    h.vect = view->vect[h.model_index];
    h.log = view->log;
    return h;
}

bool send_request(int channel, std::string_view request) {
    uint64_t size = request.size();
    // The && short-circuits: if writing the size fails, the body is not written.
    return core::write_all(channel, reinterpret_cast<const char*>(&size), sizeof size) &&
           core::write_all(channel, request.data(), request.size());
}

void serve_one_request(py::object queue, int channel, py::object server, int manager) {
    // The template's after-fork handling has run: the worker keeps its own.
    keep_only_own_descriptors({channel, queue.cast<const ReplyQueue&>().fd(), manager});
    if (manager >= 0)
        adopt_manager_connection(manager);
    else
        connect_to_manager();  // made before the request
    std::optional<std::string> request;
    {
        // The blocking write and wait run without the GIL.
        py::gil_scoped_release nogil;
        // The service sends the request only after it sees this byte.
        core::write_all(channel, &kWorkerReady, 1);
        request = receive_request(channel);
    }
    if (!request) return;  // the pool was closed: nothing to do
    // This is set only once a request has arrived, so the earlier close-before-request case
    // returns normally.
    end_when_channel_closes(channel);
    Handover h = decode_handover(*request, server);
    core::serve_one_client_in_this_process();  // its failure lines are bounded with every worker's
    // The 11 arguments are unpacked after the queue, in ai_processing's order.
    worker_body()(queue, *body_arguments(h));
}

}  // namespace orv::ml_service
