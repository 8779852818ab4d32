#include "orv_core/core/server/connection_threads.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/server/admission.hpp"
#include "orv_core/core/state/per_server.hpp"

namespace orv::core {

namespace {

// How long a thread without a connection waits for the next one.
constexpr std::chrono::seconds kIdleLimit{10};

struct Connection {
    py::object request, client_address;
    std::shared_ptr<ByteShare> share;  // what it holds of its server's budget
};

// The connections of one server waiting for a thread, and its idle threads.
// The mutex is never held while the GIL is awaited.
struct Threads {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Connection> waiting;
    size_t idle = 0;
    bool stopping = false;
};

PerServer<Threads>& all_threads() {
    static auto* all = new PerServer<Threads>();  // never destroyed
    return *all;
}

std::shared_ptr<Threads> threads_of(py::handle server) {
    std::shared_ptr<Threads> threads = all_threads().find(server);
    if (!threads) {
        threads = std::make_shared<Threads>();
        all_threads().put(server, threads);
    }
    return threads;
}

// A thread's life: connections, one after the other, until none comes for a while.
void serve(py::object server, std::shared_ptr<Threads> threads) {
    for (;;) {
        Connection next;
        {
            py::gil_scoped_release nogil;
            std::unique_lock<std::mutex> lock(threads->mutex);
            ++threads->idle;
            threads->arrived.wait_for(lock, kIdleLimit,
                                      [&] { return !threads->waiting.empty() || threads->stopping; });
            --threads->idle;
            if (threads->waiting.empty()) return;
            next = std::move(threads->waiting.front());
            threads->waiting.pop_front();
        }
        // The threading server's own handling: the handler, its errors, the close.
        ServingShare serving(std::move(next.share));
        server.attr("process_request_thread")(next.request, next.client_address);
    }
}

}  // namespace

void process_request(py::object server, py::object request, py::object client_address) {
    std::shared_ptr<ByteShare> share = admit(server, request);
    if (!share) return;
    std::shared_ptr<Threads> threads = threads_of(server);
    bool start;
    {
        std::lock_guard<std::mutex> lock(threads->mutex);
        threads->waiting.push_back({std::move(request), std::move(client_address), std::move(share)});
        start = threads->idle < threads->waiting.size();
    }
    threads->arrived.notify_one();
    if (!start) return;
    py::object thread = interp::threading_thread(
        py::arg("target") = py::cpp_function([server, threads] { serve(server, threads); }));
    thread.attr("daemon") = server.attr("daemon_threads");
    if (server.attr("block_on_close").cast<bool>())
        server.attr("__dict__").attr("setdefault")("_threads", interp::socketserver_threads()).attr("append")(thread);
    thread.attr("start")();
}

void stop_connection_threads(py::handle server) {
    std::shared_ptr<Threads> threads = all_threads().take(server);
    if (!threads) return;
    {
        std::lock_guard<std::mutex> lock(threads->mutex);
        threads->stopping = true;
    }
    threads->arrived.notify_all();
}

}  // namespace orv::core
