#include "orv_core/core/state/log.hpp"

#include <cmath>

#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/settings/clock.hpp"
#include "orv_core/core/state/shared_calls.hpp"
#include "orv_core/core/state/state.hpp"
#include "orv_core/core/text/secrets.hpp"
#include "orv_core/core/text/text.hpp"

namespace orv::core {

namespace {

const char* method_for(py::handle level) {
    if (PyUnicode_Check(level.ptr())) {
        if (PyUnicode_CompareWithASCIIString(level.ptr(), "warn") == 0) return "warning";
        if (PyUnicode_CompareWithASCIIString(level.ptr(), "error") == 0 ||
            PyUnicode_CompareWithASCIIString(level.ptr(), "fatal") == 0)
            return "error";
        return "info";
    }
    // Equality with a non-text value is decided by the value itself.
    py::object l = py::reinterpret_borrow<py::object>(level);
    if (l.equal(py::str("warn"))) return "warning";
    if (l.equal(py::str("error")) || l.equal(py::str("fatal"))) return "error";
    return "info";
}

// The text as a message and its event show it: known secrets and the user
// information of URLs masked, at most `max_chars` characters of it (then its
// length). Other values go as they are.
py::object shown(py::handle description, size_t max_chars) {
    auto same = py::reinterpret_borrow<py::object>(description);
    if (!PyUnicode_Check(description.ptr())) return same;
    // shortened() masks what it cuts, and converts only that part.
    if (static_cast<size_t>(PyUnicode_GET_LENGTH(description.ptr())) > max_chars)
        return pystr(shortened(description, max_chars));
    const std::string text = utf8(description);
    const std::string out = masked(text);
    if (out == text) return same;
    return pystr(out);
}

// The same for a C++ caller's text, shown before it becomes a str: the
// masking reads it in place, and the str is made once.
std::string shown(std::string_view description, size_t max_chars) {
    if (description.size() > max_chars && code_points(description) > max_chars)
        return shortened(description, max_chars);
    return masked(description);
}

// Writes the description that `describe` gives (as shown() shows it) and
// queues its event.
template <class Describe>
void log_shown(py::handle log, py::handle level, py::handle category, Describe&& describe) {
    try {
        py::object description = describe();
        log.attr(method_for(level))(description);
        py::list record(6);
        record[0] = py::str("event");
        record[1] = py::str("orv");
        record[2] = level;
        record[3] = category;
        // The date as time.time() reads it: time() reads the kernel's coarse
        // clock, which can still name the previous second for a few
        // milliseconds after the precise clock has passed into the next.
        record[4] = py::int_(static_cast<long long>(std::floor(system_time())));
        record[5] = description;
        const py::object& q_ec = shared().q_ec;
        if (!q_ec) {
            PyErr_SetString(PyExc_RuntimeError, "the event queue does not exist in this process");
            throw py::error_already_set();
        }
        // Once the shared state is lost its events cannot go anywhere: the
        // loss is logged once, and the service is restarting.
        if (!shared_state_failing()) shared_call(q_ec, "put", py::make_tuple(record));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        py::print(py::str("An error occurred while storing event to queue: {}").format(e.value()));
    } catch (const SharedStateError& e) {
        if (!shared_state_failing()) py::print("An error occurred while storing event to queue: " + std::string(e.what()));
    }
}

}  // namespace

void log_processing(py::handle log, py::handle level, py::handle category, py::handle description) {
    log_shown(log, level, category, [&] { return shown(description, kMaxMessageChars); });
}

void log_msg(py::handle log, std::string_view level, std::string_view category,
             std::string_view description, size_t max_chars) {
    const std::string text = shown(description, max_chars);
    py::gil_scoped_acquire gil;
    py::object shown_text = pystr(text);
    log_shown(log, pystr(level), pystr(category), [&] { return shown_text; });
}

std::string fmt(std::string_view tmpl, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(tmpl.size() + 64);
    auto arg = args.begin();
    for (size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && arg != args.end()) {
            out.append(*arg++);
            ++i;
        } else {
            out.push_back(tmpl[i]);
        }
    }
    return out;
}

}  // namespace orv::core
