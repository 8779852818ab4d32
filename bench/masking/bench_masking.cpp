// The masking of known secrets that every log message passes, on ordinary
// messages, next to the masking it replaced (one search per registered text,
// which found neither encoded spellings nor a secret cut by a shortening),
// measured side by side in one run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "orv_core/core/secrets.hpp"
#include "orv_core/core/text.hpp"
#include "orv_core/core/url.hpp"

using namespace orv::core;

namespace {

// The former masking: each registered text (as written and percent-decoded,
// longest first) replaced in turn, then the URL rule.
struct FormerMasking {
    std::vector<std::string> known;

    void add(const std::string& secret) {
        for (const std::string& s : {secret, url::percent_decoded(secret)}) {
            if (code_points(s) < kMinSecretChars || std::find(known.begin(), known.end(), s) != known.end()) continue;
            auto at = std::find_if(known.begin(), known.end(), [&](const std::string& k) { return k.size() < s.size(); });
            known.insert(at, s);
        }
    }

    void add_url(const std::string& u) {
        const url::Credentials c = url::split_configured_url(u).credentials;
        add(c.user_info);
        if (c.has_password) add(c.user_info.substr(c.user_info.find(':') + 1));
    }

    std::string masked(std::string_view text) const {
        std::string out;
        bool replaced = false;
        for (const std::string& s : known) {
            std::string_view current = replaced ? std::string_view(out) : text;
            if (current.find(s) == std::string_view::npos) continue;
            out = replace_all(current, s, "***");
            replaced = true;
        }
        return url::mask_user_info_in_text(replaced ? std::string_view(out) : text);
    }
};

// Nanoseconds per call of `mask` over `texts`, the best of five rounds.
template <class Mask>
double ns_per_message(const std::vector<std::string>& texts, Mask&& mask) {
    double best = 1e30;
    size_t sink = 0;
    for (int round = 0; round < 5; ++round) {
        const int repeat = 20000;
        auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < repeat; ++r)
            for (const std::string& t : texts) sink += mask(t).size();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / (repeat * texts.size()));
    }
    if (sink == 0) std::puts("");
    return best;
}

}  // namespace

int main() {
    // What a configured installation registers: the license key, the
    // geolocation token, the base URL's and both proxies' credentials.
    FormerMasking former;
    const std::string key = "4f9c1e7a2b6d8e0f3a5c7b9d1e2f4a6c", token = "geo-7Tq2xK9mZr4Lw8Hs";
    for (const std::string& s : {key, token}) {
        add_known_secret(s);
        former.add(s);
    }
    for (const std::string& u : {"https://waf-node:Xk2%40pQ9rT@api.example.net", "http://proxy-user:s3cr%2Ft-Pw@10.0.0.5:3128",
                                 "http://ops:An0ther-Pass@10.0.0.6:8080"}) {
        add_url_credentials(u);
        former.add_url(u);
    }

    // A peer's text as a request quotes it, and a list of 500 virtual hosts.
    std::string peer, hosts;
    while (peer.size() < 1000)
        peer += "{\"vhost\": \"shop.example.com\", \"request_id\": \"4f1c2e7a\", \"args\": \"aWQ9MSZxPXRlc3Q=\"}, ";
    peer.resize(1000);
    for (int i = 0; i < 500; ++i) hosts += "shop-" + std::to_string(1000 + i) + ".customer" + std::to_string(i % 9) + ".example.com, ";
    const std::vector<std::pair<const char*, std::vector<std::string>>> corpora = {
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
         }},
        {"a message quoting a 1,000-character peer text", {"ML: data not in JSON format: " + peer + "... (30000 characters)"}},
        {"a list of 500 virtual hosts received", {"The list of Quelvar AI virtual hosts received from Quelvar WAF API: " + hosts}},
    };

    std::printf("masking of known secrets: ns per message, the former masking vs now (same run)\n");
    for (const auto& [name, texts] : corpora) {
        for (const std::string& t : texts)
            if (masked(t) != former.masked(t)) std::printf("  differs on an ordinary text: %.80s\n", t.c_str());
        const double before = ns_per_message(texts, [&](const std::string& t) { return former.masked(t); });
        const double now = ns_per_message(texts, [](const std::string& t) { return masked(t); });
        std::printf("  %-48s former %8.0f  now %8.0f  ratio %.2f\n", name, before, now, now / before);
    }
    return 0;
}
