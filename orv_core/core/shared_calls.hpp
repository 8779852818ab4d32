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
// come, is closed (the thread's next call opens a new one).
//
// The shared state is lost once the main program's watch declares it so (its
// manager ended, or left a call unanswered for the limit). From then on every
// call, in every process of the service, fails at once with SharedStateLost,
// and the waits of calls already made end. In the process that watches, a
// call that runs out of time tells the watch, which logs the loss and then
// declares it: a manager that does not answer within the limit is lost.
// A call that ran out of time may still take effect if the manager answers
// later: its request had gone out.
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
// Sets the namespace's attribute `name` to `value`.
void shared_set(py::handle ns, const char* name, py::handle value);

// Opens a new connection to the manager of `proxy` for this thread, as the
// proxy's own connect does (one the thread held is closed). Throws as
// shared_call. GIL held.
void shared_connect(py::handle proxy);

// Called once by the process that watches the shared state, before it starts
// any child: makes the two signals below, which its children inherit; from
// then on a call of its own that runs out of time makes the first readable.
void watch_for_silence();
// Readable once a call of the watching process was left unanswered for the
// limit; -1 while no process watches.
int shared_state_silence_fd();
// Declares the shared state lost (from the process that watches it).
void declare_shared_state_lost();
// True once the shared state has been declared lost.
bool shared_state_lost();
// True as well from the moment a call was left unanswered for the limit, a
// moment before the loss is declared: a log call then queues no event, which
// would only wait for the manager.
bool shared_state_failing();
// Readable once the shared state has been declared lost; -1 while no
// process watches it. A wait that must end at the loss adds it to its poll().
int shared_state_lost_fd();

}  // namespace orv::core
