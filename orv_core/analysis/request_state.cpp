#include "orv_core/analysis/request_state.hpp"

#include "orv_core/core/log.hpp"
#include "orv_core/core/pystr.hpp"

namespace orv::analysis {

void RequestState::say(std::string_view level, std::string_view category,
                       std::string_view text) const {
    core::log_msg(log, level, category, text);
}

std::string text_of(py::handle value) {
    try {
        return core::str_of(value);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
    }
    try {
        return core::utf8(py::repr(value));
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
    }
    return "";
}

bool truth(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool is_ordinary_error(const py::error_already_set& e) { return core::is_ordinary(e); }

std::string error_text(const std::exception& e) {
    if (auto* pe = dynamic_cast<const py::error_already_set*>(&e)) return core::error_text(*pe);
    return e.what();
}

}  // namespace orv::analysis
