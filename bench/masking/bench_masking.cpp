// The masking of known secrets that every log message passes, at 0, 10 and
// 500 known secrets, next to the masking as it was before JSON escapes and
// Basic credentials were read (previous_masking.*: its spellings matched as
// written and percent-decoded, blind to other JSON escapes, to Basic
// credentials of other secrets, to a secret's own base64 and to escapes
// encoded twice), measured side by side in one run: on ordinary messages,
// and on hostile texts of 1,000 and 16,000 characters (their cost per
// character shows whether it grows with the text). With BENCH_PREVIOUS_BUILD
// set to a build directory, that build's masking (its own core library,
// loaded apart from this one's) is measured in the same rounds as well.
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "orv_core/core/text/secrets.hpp"
#include "orv_core/core/text/text.hpp"
#include "orv_core/core/text/url.hpp"
#include "previous_masking.hpp"

using namespace orv::core;

namespace {

using Mask = std::string (*)(std::string_view);

// The masking of another build of the core library, loaded apart from this
// one's (its own symbols first), with the registration of its secrets.
struct OtherBuild {
    Mask masked = nullptr;
    void (*add_known_secret)(std::string_view) = nullptr;
    void (*add_url_credentials)(std::string_view) = nullptr;
};

std::optional<OtherBuild> load_build(const std::string& dir) {
    const std::string path = dir + "/liborv_core_logic.so";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!lib) {
        std::printf("%s cannot be loaded: %s\n", path.c_str(), dlerror());
        return std::nullopt;
    }
    OtherBuild b;
    b.masked = reinterpret_cast<Mask>(dlsym(lib, "_ZN3orv4core6maskedB5cxx11ESt17basic_string_viewIcSt11char_traitsIcEE"));
    b.add_known_secret = reinterpret_cast<void (*)(std::string_view)>(
        dlsym(lib, "_ZN3orv4core16add_known_secretESt17basic_string_viewIcSt11char_traitsIcEE"));
    b.add_url_credentials = reinterpret_cast<void (*)(std::string_view)>(
        dlsym(lib, "_ZN3orv4core19add_url_credentialsESt17basic_string_viewIcSt11char_traitsIcEE"));
    if (!b.masked || !b.add_known_secret || !b.add_url_credentials) {
        std::printf("%s holds no masking of known secrets\n", path.c_str());
        return std::nullopt;
    }
    return b;
}

// Nanoseconds per call over `texts` of each masking, each the best of
// fifteen rounds taken in turn, so that a busy machine slows all alike.
template <class... Masks>
std::array<double, sizeof...(Masks)> ns_per_message(const std::vector<std::string>& texts, Masks&&... masks) {
    size_t bytes = 0;
    for (const std::string& t : texts) bytes += t.size();
    const int repeat = static_cast<int>(std::max<size_t>(20, 1000000 / (bytes + 1)));
    size_t sink = 0;
    auto round = [&](auto&& mask) {
        auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < repeat; ++r)
            for (const std::string& t : texts) sink += mask(t).size();
        auto t1 = std::chrono::steady_clock::now();
        return std::chrono::duration<double, std::nano>(t1 - t0).count() / (repeat * texts.size());
    };
    std::array<double, sizeof...(Masks)> best;
    best.fill(1e30);
    for (int i = 0; i < 15; ++i) {
        size_t k = 0;
        ((best[k] = std::min(best[k], round(masks)), ++k), ...);
    }
    if (sink == 0) std::puts("");
    return best;
}

std::string repeated(const std::string& piece, size_t chars) {
    std::string out;
    while (out.size() < chars) out += piece;
    out.resize(chars);
    return out;
}

}  // namespace

int main() {
    previous::Masking before;
    std::optional<OtherBuild> build;
    if (const char* dir = std::getenv("BENCH_PREVIOUS_BUILD")) build = load_build(dir);
    // A peer's text as a request quotes it, and a list of 500 virtual hosts.
    std::string peer, hosts;
    while (peer.size() < 1000)
        peer += "{\"vhost\": \"shop.example.com\", \"request_id\": \"4f1c2e7a\", \"args\": \"aWQ9MSZxPXRlc3Q=\"}, ";
    peer.resize(1000);
    for (int i = 0; i < 500; ++i) hosts += "shop-" + std::to_string(1000 + i) + ".customer" + std::to_string(i % 9) + ".example.com, ";
    struct Corpus {
        std::string name;
        std::vector<std::string> texts;
        bool ordinary;
    };
    std::vector<Corpus> corpora = {
        {"ordinary messages", {
             "Request 4f1c2e7a-93b1-4c55-8d0e-1a2b3c4d5e6f (shop.example.com) received from Quelvar WAF",
             "Request 4f1c2e7a-93b1-4c55-8d0e-1a2b3c4d5e6f (shop.example.com) is processing in zone args",
             "Data successfully preprocessed for request 4f1c2e7a-93b1-4c55-8d0e-1a2b3c4d5e6f (shop.example.com) in zone body",
             "Request data from https://api.example.net/qw-api/get_dyn_wl: <Response [200]>",
             "File /etc/nginx/qwaf/conf/global/db/wl.db has been updated",
             "Command \"service nginx reload\" completed successfully",
             "GeoIP request for 203.0.113.7 (NL) has been processed successfully (ID: 77)",
             "The request has been sent to Quelvar WAF KT: <Response [200]>",
             "An error occurred while receiving data from https://api.example.net/qw-api/nginx/get_dhparam: "
             "ProxyError: Unable to connect to proxy (Connection refused) for url: "
             "https://api.example.net/qw-api/nginx/get_dhparam",
             "ML: an error occurred while processing request: data not in JSON format: GET /?q=%27%20or%201%3D1 HTTP/1.1",
             "An error occurred while processing the data in zone body in JSON format: {\"path\": \"C:\\\\temp\", \"re\": \"\\\\d+\"}",
         }, true},
        {"a message quoting a 1,000-character peer text", {"ML: data not in JSON format: " + peer + "... (30000 characters)"}, true},
        {"a list of 500 virtual hosts received", {"The list of Quelvar AI virtual hosts received from Quelvar WAF API: " + hosts}, true},
    };
    // Hostile texts: every character an escape (JSON's, percent-encoded once
    // or twice, or both; percent-encoded backslashes, which are read both as
    // backslashes and as JSON escapes), a Basic header again and again (in
    // any case, folded, percent-encoded).
    for (size_t chars : {1000, 16000}) {
        const std::string n = std::to_string(chars);
        corpora.push_back({"hostile, " + n + " chars: \\u escapes", {repeated("\\u0041\\uD83D\\ude00%41", chars)}, false});
        corpora.push_back({"hostile, " + n + " chars: escapes encoded twice",
                           {repeated("%255C%252F%5C%2F%2541%255Cu0041", chars)}, false});
        corpora.push_back({"hostile, " + n + " chars: backslashes encoded",
                           {repeated("%5Cn%5Cu0041\\%2F%5C%5C%255Ct", chars)}, false});
        corpora.push_back({"hostile, " + n + " chars: encoded \\ before \\u",
                           {repeated("%5C\\u4e2d%5c\\uD83D\\uDE00%255C\\n%5C\\\\u0041", chars)}, false});
        corpora.push_back({"hostile, " + n + " chars: Basic headers", {repeated("Basic QUJD\\/RA== basic ", chars)}, false});
        corpora.push_back({"hostile, " + n + " chars: folded Basic headers",
                           {repeated("bAsIc\r\n QUJD\r\n\tRA== Basic%20QUJD%2FRA%3D ", chars)}, false});
    }

    // Registered in three steps: none, then ten (the access key, the
    // geolocation token, three configured URLs' credentials and five more
    // tokens), then 500.
    std::mt19937 rng(7);
    auto token = [&] {
        static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
        std::string t;
        for (int i = 0; i < 24; ++i) t += alphabet[rng() % 64];
        return t;
    };
    size_t known = 0;
    auto add = [&](const std::string& s) {
        add_known_secret(s);
        before.add_known_secret(s);
        if (build) build->add_known_secret(s);
        ++known;
    };
    std::printf("masking of known secrets: ns per message, the masking before (as written, percent-encoded and\n"
                "the interpreter's JSON escapes) vs now (every JSON spelling, escapes encoded twice, a secret's\n"
                "base64, Basic credentials however written), same run\n");
    if (build)
        std::printf("and the masking of the build in BENCH_PREVIOUS_BUILD (\"previous build\"), same rounds\n");
    for (size_t target : {0, 10, 500}) {
        if (target == 10) {
            add("4f9c1e7a2b6d8e0f3a5c7b9d1e2f4a6c");
            add("geo-7Tq2xK9mZr4Lw8Hs");
            for (const std::string u : {"https://waf-node:Xk2%40pQ9rT@api.example.net",
                                        "http://proxy-user:s3cr%2Ft-Pw@10.0.0.5:3128", "http://ops:An0ther-Pass@10.0.0.6:8080"}) {
                add_url_credentials(u);
                before.add_url_credentials(u);
                if (build) build->add_url_credentials(u);
                ++known;
            }
        }
        while (known < target) add(token());
        std::printf(" %zu known secrets\n", known);
        for (const Corpus& c : corpora) {
            if (c.ordinary)
                for (const std::string& t : c.texts)
                    if (masked(t) != before.masked(t) || (build && masked(t) != build->masked(t)))
                        std::printf("  differs on an ordinary text: %.80s\n", t.c_str());
            const auto before_masked = [&](const std::string& t) { return before.masked(t); };
            const auto now_masked = [](const std::string& t) { return masked(t); };
            double was = 0, now = 0, previous_build = 0;
            if (build) {
                const auto ns = ns_per_message(c.texts, before_masked, now_masked,
                                               [&](const std::string& t) { return build->masked(t); });
                was = ns[0], now = ns[1], previous_build = ns[2];
            } else {
                const auto ns = ns_per_message(c.texts, before_masked, now_masked);
                was = ns[0], now = ns[1];
            }
            std::printf("  %-48s before %9.0f  now %9.0f  ratio %.2f", c.name.c_str(), was, now, now / was);
            if (build) std::printf("  previous build %9.0f  now/previous build %.2f", previous_build, now / previous_build);
            if (!c.ordinary) std::printf("  (now %.1f ns per character)", now / c.texts[0].size());
            std::printf("\n");
        }
    }
    return 0;
}
