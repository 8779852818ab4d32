#pragma once
// A logger that records (method, message) pairs, as the service's logger
// "MAIN" receives them from log_processing.
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

inline pybind11::object recording_log() {
    static pybind11::object* cls = [] {
        pybind11::dict scope;
        pybind11::exec(R"(
class RecordingLog:
    def __init__(self): self.records = []
    def info(self, m): self.records.append(("info", m))
    def warning(self, m): self.records.append(("warning", m))
    def error(self, m): self.records.append(("error", m))
)",
                       scope);
        return new pybind11::object(scope["RecordingLog"]);
    }();
    return (*cls)();
}

inline std::vector<std::pair<std::string, std::string>> recorded(pybind11::handle log) {
    return log.attr("records").cast<std::vector<std::pair<std::string, std::string>>>();
}
