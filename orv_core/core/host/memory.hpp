#pragma once
// The memory guard: no machine-learning work while the host is short of
// memory, and a self-restart when it is critically short.
#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>

namespace orv::core {

namespace py = pybind11;

// The guard's fixed bounds (MB), whatever the caller's minimum: below the
// first the service restarts itself, below the second the guard gives up at
// once instead of waiting.
inline constexpr long long kRestartBelowMb = 512;
inline constexpr long long kGiveUpBelowMb = 1024;

// Reads the host's available memory in bytes (MemAvailable, as psutil reads
// it). Throws std::runtime_error with the interpreter-style error text.
using MemoryReader = std::function<long long()>;
MemoryReader& memory_reader();

// Available memory in MB (bytes / 1048576, truncated), or -1 after a logged failure.
long long get_available_memory(py::handle log);

// The guard: the amount in MB when a reading above `min_mem_available` was
// taken, otherwise nullopt. Never throws (ordinary errors are logged).
std::optional<long long> check_available_memory(double min_mem_available, const std::string& request_id,
                                                py::handle log);

// As exported: an int or False.
py::object check_available_memory(py::handle min_mem_available, py::handle request_id, py::handle log);

}  // namespace orv::core
