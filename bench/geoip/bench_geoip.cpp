// GeoIP look-ups as the management server admits them, in one process per
// run: requests come at a steady rate, each takes a connection's share of
// the management budget (the shipped one) and then a look-up's, and its look-up runs
// an HTTPS request in a thread of its own while the request waits for it at
// most 2 s. Two ways, each in a process of its own:
//
//   before   each look-up's session loads the CA bundle anew (libcurl reading
//            CAINFO, as the client's sessions did), counted at 1.25 MiB
//   now      the client's Session (the process's trust store, read once, and
//            libcurl's small buffers), counted at kLookupShare
//
//   orv_bench_geoip WAY URL CA_FILE RATE SECONDS [BUDGET]
//
// RATE 0 sends SECONDS requests at once (a burst) with no budget, for each
// look-up's own cost. Prints one line: the requests answered with the GeoIP
// reply, with the failure form (after the 2-s wait) and with the default
// reply (no room), the peak growth of the process (kB), its processor time
// (s), the look-ups it ran, and their median and 90th-percentile time (s). The cache step of a look-up is left out: it is
// the same either way.
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orv_core/core/bounds/byte_budget.hpp"
#include "orv_core/core/http/session.hpp"
#include "orv_core/core/server/admission.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/management/admission.hpp"

using namespace orv;
using Clock = std::chrono::steady_clock;

namespace {

// The former count of a look-up.
constexpr size_t kFormerLookupShare = 1280 << 10;
constexpr double kWait = 2;          // the request's wait for its look-up
constexpr double kServiceWait = 5;   // the look-up's connect and read time-outs
constexpr long kAnswerBytes = 64 << 10;

long status_kb(const char* name) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::strlen(name)));
    return 0;
}

size_t on_body(char* data, size_t size, size_t n, void* out) {
    auto* body = static_cast<std::string*>(out);
    if (body->size() + size * n > static_cast<size_t>(kAnswerBytes)) return 0;
    body->append(data, size * n);
    return size * n;
}

// The former session's request: libcurl reads the named bundle for the
// connection, as the client set it up before its trust store was shared.
bool former_request(const std::string& url, const std::string& ca_file) {
    CURL* e = curl_easy_init();
    std::string body;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kServiceWait * 1000));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(2 * kServiceWait * 1000));
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(e);
    return rc == CURLE_OK && status == 200 && body.find("\"success\"") != std::string::npos;
}

bool client_request(const std::string& url) {
    core::http::Request req;
    req.url = url;
    req.timeout = {kServiceWait, kServiceWait, 2 * kServiceWait};
    req.max_answer_bytes = kAnswerBytes;
    req.small_buffers = true;  // as the look-up's request
    try {
        core::http::Session session;
        core::http::Response r = session.request(req);
        return r.status_code == 200 && r.body.find("\"success\"") != std::string::npos;
    } catch (const std::exception&) {
        return false;
    }
}

struct Tally {
    std::atomic<int> geoip{0}, fail{0}, refused{0}, lookups{0}, running{0};
    std::mutex mu;
    std::condition_variable done;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s before|now URL CA_FILE RATE SECONDS [BUDGET]\n", argv[0]);
        return 2;
    }
    const bool former = std::string(argv[1]) == "before";
    const std::string url = argv[2], ca_file = argv[3];
    const double rate = std::stod(argv[4]), seconds = std::stod(argv[5]);
    const size_t limit =
        argc > 6 ? std::stoull(argv[6]) : static_cast<size_t>(core::settings().mgmt_max_held_bytes);
    core::http::global_init();
    core::settings().ca_file = ca_file;

    // The management server's budget and parts (management/admission.cpp).
    const bool burst = rate <= 0;
    const size_t budget_limit = burst ? (size_t{1} << 40) : limit;
    auto budget = core::ByteBudget::make(budget_limit, budget_limit / 100 * (100 - management::kLookupsPercent),
                                         budget_limit / 100 * (management::kLookupsPercent - management::kRequestsPercent));
    const size_t lookup_share = former ? kFormerLookupShare : management::kLookupShare;

    Tally tally;
    std::vector<double> durations;
    std::ofstream("/proc/self/clear_refs") << "5";
    const long rss_before = status_kb("VmRSS:");
    rusage ru0{};
    getrusage(RUSAGE_SELF, &ru0);

    // The request's own thread ends when it has its answer, as a
    // connection's does; the look-up's thread runs on as long as it must.
    auto ended = [&] {
        std::lock_guard<std::mutex> hold(tally.mu);
        if (--tally.running == 0) tally.done.notify_all();
    };
    auto request = [&]() {
        std::shared_ptr<core::ByteShare> share = budget->take(management::kConnectionShare);
        if (!share || !share->add_work(lookup_share)) {
            ++tally.refused;
            ended();
            return;
        }
        auto result = std::make_shared<std::promise<bool>>();
        std::future<bool> answered = result->get_future();
        ++tally.running;
        std::thread([&, share, result] {
            const auto began = Clock::now();
            result->set_value(former ? former_request(url, ca_file) : client_request(url));
            {
                std::lock_guard<std::mutex> hold(tally.mu);
                durations.push_back(std::chrono::duration<double>(Clock::now() - began).count());
            }
            ++tally.lookups;
            ended();
        }).detach();
        if (answered.wait_for(std::chrono::duration<double>(kWait)) == std::future_status::ready && answered.get())
            ++tally.geoip;
        else
            ++tally.fail;
        ended();
    };

    const int count = burst ? static_cast<int>(seconds) : static_cast<int>(rate * seconds);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (!burst) std::this_thread::sleep_until(start + std::chrono::duration<double>(i / rate));
        tally.running += 1;
        std::thread(request).detach();
    }
    {
        std::unique_lock<std::mutex> hold(tally.mu);
        tally.done.wait(hold, [&] { return tally.running.load() == 0; });
    }
    std::sort(durations.begin(), durations.end());
    auto quantile = [&](double q) { return durations.empty() ? 0.0 : durations[static_cast<size_t>(q * (durations.size() - 1))]; };
    rusage ru1{};
    getrusage(RUSAGE_SELF, &ru1);
    auto secs = [](const timeval& a, const timeval& b) { return (b.tv_sec - a.tv_sec) + (b.tv_usec - a.tv_usec) / 1e6; };
    const double cpu = secs(ru0.ru_utime, ru1.ru_utime) + secs(ru0.ru_stime, ru1.ru_stime);
    std::printf("%d %d %d %ld %.3f %d %.3f %.3f\n", tally.geoip.load(), tally.fail.load(), tally.refused.load(),
                status_kb("VmHWM:") - rss_before, cpu, tally.lookups.load(), quantile(0.5), quantile(0.9));
    return 0;
}
