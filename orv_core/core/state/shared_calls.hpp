#pragma once
// Calls into the shared state (the manager's namespace and queues) with a
// time limit.
//
// A manager proxy's own call sends its request and then waits for the
// answer without end: a manager that is stopped, swapped out or wedged holds
// every thread that calls it, and with it every request and every log line.
// These calls go over the thread's own manager connection, as the proxy's
// would, with every wait for the manager (connecting, sending, the answer)
// bounded by settings().shared_state_timeout. A call that runs out of time
// fails with SharedStateTimeout, and its connection, whose answer may still
// come, is closed (the thread's next call opens a new one). A call that
// ran out of time may still take effect if the manager answers later: its
// request had gone out.
//
// Whether the manager still answers is judged by one call alone: the main
// program's watch asks it, about once a second, for an answer within the
// limit (shared_probe). A call that moves a value (shared_set: a table of
// any size, which the manager takes seconds to take in on a busy host) is
// no such judge: it waits as long as the watch finds the manager answering.
//
// The shared state is lost once the watch declares it so (its manager
// ended, or left the liveness call unanswered for the limit). From then on
// every call, in every process of the service, fails at once with
// SharedStateLost, and the waits of calls already made end.
//
// An object that is no manager proxy (a test's plain queue, the warm-up's
// stand-in) is called directly.
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

namespace orv::core {

namespace py = pybind11;

struct SharedStateError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// "the shared state did not answer within 10 s"
struct SharedStateTimeout : SharedStateError {
    SharedStateTimeout();
};
// "the shared state is unreachable"
struct SharedStateLost : SharedStateError {
    SharedStateLost();
};

// The limit as a message shows it: "10", "2.5".
std::string shared_state_limit_text();

// proxy.method(*args), its answer or the error the manager raised for it.
// Throws SharedStateTimeout, SharedStateLost, or the interpreter's error of a
// connection that failed (EOFError when the manager has gone). GIL held.
py::object shared_call(py::handle proxy, const char* method, py::tuple args = py::tuple());
// The value of the namespace's attribute `name` (a copy, as a read of ns gives).
py::object shared_get(py::handle ns, const char* name);
// Sets the namespace's attribute `name` to `value`. In the process that
// watches the shared state, it waits for the manager until it answers or
// the shared state is lost, whatever the value's size; elsewhere as long
// as any call.
void shared_set(py::handle ns, const char* name, py::handle value);
// The watch's liveness call: shared_call(proxy, method); when the manager
// leaves it unanswered for the limit, the watching process learns it
// (shared_state_silence_fd) before SharedStateTimeout is thrown.
py::object shared_probe(py::handle proxy, const char* method);

// Opens a new connection to the manager of `proxy` for this thread, as the
// proxy's own connect does (one the thread held is closed). Throws as
// shared_call. GIL held.
void shared_connect(py::handle proxy);

// Called once by the process that watches the shared state, before it starts
// any child: makes the two signals below, which its children inherit; from
// then on its liveness call left unanswered makes the first readable.
void watch_for_silence();
// The watch has ended without declaring anything (it could not wait): the
// calls that waited as long as it found the manager answering are bounded
// by the limit again.
void watch_ended();
// Readable once the liveness call of the watching process was left
// unanswered for the limit; -1 while no process watches.
int shared_state_silence_fd();
// Declares the shared state lost (from the process that watches it).
void declare_shared_state_lost();
// True once the shared state has been declared lost.
bool shared_state_lost();
// True as well from the moment the liveness call was left unanswered for the
// limit, a moment before the loss is declared: a log call then queues no
// event, which would only wait for the manager.
bool shared_state_failing();
// Readable once the shared state has been declared lost; -1 while no
// process watches it. A wait that must end at the loss adds it to its poll().
int shared_state_lost_fd();

}  // namespace orv::core
