/*
 * Reads MemAvailable from the configured meminfo file through a replaceable reader and converts it
 * to MB. It then gates a request on that amount: the guard waits in 3 s steps while memory sits
 * above the give-up bound but not above the caller's minimum. Below the fixed bounds it gives up
 * or restarts the service, and it never lets an ordinary error escape. The exported overload
 * checks its arguments with the GIL held, then releases the GIL for the whole waiting loop, which
 * may sleep and run a restart.
 */
#include "orv_core/core/host/memory.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "orv_core/core/host/host_commands.hpp"
#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/settings/clock.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/text/text.hpp"

namespace orv::core {

namespace {

// Looks for the line that starts with "MemAvailable:". The 13 characters skipped are that label,
// and the kB figure after it is scaled to bytes. A missing or unparsable figure throws the same
// "not found" text.
long long read_meminfo() {
    const std::string path = settings().meminfo_file;
    std::ifstream in(path);
    if (!in) {
        // errno is copied at once, before building the message can change it.
        int err = errno;
        throw std::runtime_error(py_errors::file_error(err, path));
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("MemAvailable:", 0) != 0) continue;
        std::istringstream fields(line.substr(13));
        long long kb = -1;
        if (fields >> kb && kb >= 0) return kb * 1024;
        break;
    }
    throw std::runtime_error("'MemAvailable' not found in " + path);
}

}  // namespace

MemoryReader& memory_reader() {
    // Never deleted, so the reader stays usable during static destruction; assigning to the
    // returned reference changes the source for every later call.
    static MemoryReader* r = new MemoryReader(read_meminfo);
    return *r;
}

long long get_available_memory(py::handle log) {
    try {
        long long bytes = memory_reader()();
        return bytes / 1024 / 1024;
    } catch (const std::exception& e) {
        log_msg(log, "error", "os",
                fmt("An error occurred while receiving available memory information: {} ({})", {e.what(), ""}));
        return -1;
    }
}

std::optional<long long> check_available_memory(double min_mem_available, const std::string& request_id,
                                                py::handle log) {
    std::optional<long long> result;
    auto error = failure_of([&] {
        // Trace with a minimum of 2000: a reading of 1500 logs a warning and sleeps 3 s, and the
        // fifth such reading (cnt 4) is interrupted. A reading of 800 stops at once. A reading of
        // 400, or a failed one (-1), triggers the restart and the loop keeps polling.
        for (int cnt = 0;; ++cnt) {
            long long mem = get_available_memory(log);
            std::string amount = std::to_string(mem);
            if (static_cast<double>(mem) > min_mem_available) {
                result = mem;
                return;
            }
            if (mem < kRestartBelowMb) {
                log_msg(log, "fatal", "os",
                        fmt("Not enough available memory ({} MB) to process request {}", {amount, request_id}));
                log_msg(log, "info", "os", "Quelvar AI ML will be restarted");
                restart_service();
            } else if (mem < kGiveUpBelowMb) {
                log_msg(log, "error", "os",
                        fmt("Not enough available memory ({} MB) to process request {}, interrupted",
                            {amount, request_id}));
                return;
            } else {
                log_msg(log, "warn", "os",
                        fmt("Not enough available memory ({} MB) to process request {}, waiting",
                            {amount, request_id}));
            }
            if (cnt > 3) {
                log_msg(log, "error", "os",
                        fmt("Not enough available memory ({} MB) to process request {}, interrupted",
                            {amount, request_id}));
                return;
            }
            sleep_for(3);
        }
    });
    if (error) log_msg(log, "error", "os", fmt("An error occurred in check_available_memory: {}", {*error}));
    return result;
}

py::object check_available_memory(py::handle min_mem_available, py::handle request_id, py::handle log) {
    double minimum = 0;
    std::string rid;
    auto error = failure_of([&] {
        // The guard compares a reading with the minimum: a minimum that is
        // no number fails as that comparison would.
        py::object compared = py::reinterpret_steal<py::object>(
            PyObject_RichCompare(py::int_(0).ptr(), min_mem_available.ptr(), Py_GT));
        // A null result means the comparison raised; the pending interpreter error becomes the
        // logged failure.
        if (!compared) throw py::error_already_set();
        minimum = py::cast<double>(min_mem_available);
        rid = shortened(str_of(request_id));  // for messages: as a peer sent it
    });
    if (error) {
        log_msg(log, "error", "os", fmt("An error occurred in check_available_memory: {}", {*error}));
        return py::bool_(false);
    }
    std::optional<long long> mem;
    {
        // The guard can sleep for several seconds, so it runs with the GIL released.
        py::gil_scoped_release nogil;
        mem = check_available_memory(minimum, rid, log);
    }
    return mem ? py::object(py::int_(*mem)) : py::object(py::bool_(false));
}

}  // namespace orv::core
