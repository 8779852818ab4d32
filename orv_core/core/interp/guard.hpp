#pragma once
// The catch-all of a guarded step: the interpreter's ordinary errors and C++
// errors become the error's text for the step's message (shortened, as
// error_text gives it); KeyboardInterrupt and SystemExit go through.
#include <pybind11/pybind11.h>

#include <exception>
#include <optional>
#include <string>

#include "orv_core/core/interp/pystr.hpp"

namespace orv::core {

// Runs `body`; returns the error's text when it failed, nothing otherwise.
// Needs no GIL of its own: it takes it where an interpreter error is read.
template <class Body>
std::optional<std::string> failure_of(Body&& body) {
    try {
        body();
        return std::nullopt;
    } catch (pybind11::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return error_text(e);
    } catch (const std::exception& e) {
        return error_text(e);
    }
}

// Runs `body`; on an ordinary error calls `on_error` with its text.
template <class Body, class OnError>
void guarded(Body&& body, OnError&& on_error) {
    if (auto error = failure_of(std::forward<Body>(body))) on_error(*error);
}

}  // namespace orv::core
