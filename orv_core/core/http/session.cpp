// The session: a request checked and prepared in full before the transfer,
// then one libcurl transfer on the session's handle.
#include "orv_core/core/http/session.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

#include "orv_core/core/http/shared_setup.hpp"
#include "orv_core/core/tls/fork_gate.hpp"
#include "orv_core/core/http/transfer.hpp"
#include "orv_core/core/interp/gil.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/settings/time_limit.hpp"
#include "orv_core/core/text/url.hpp"

namespace orv::core::http {

namespace {

using detail::check_header_part;
using detail::Transfer;

bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::once_flag g_init_once;

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void slist_add(Slist& l, const std::string& line) {
    curl_slist* n = curl_slist_append(l.get(), line.c_str());
    if (!n) throw std::bad_alloc();
    l.release();
    l.reset(n);
}

// One header of the final list: the name as last given, its value (nullopt:
// removed).
struct HeaderEntry {
    std::string name;
    std::optional<std::string> value;
};

void set_header(std::vector<HeaderEntry>& list, const std::string& name, std::optional<std::string> value) {
    for (auto& h : list) {
        if (ieq(h.name, name)) {
            h.name = name;
            h.value = std::move(value);
            return;
        }
    }
    list.push_back({name, std::move(value)});
}

const HeaderEntry* find_header(const std::vector<HeaderEntry>& list, std::string_view name) {
    for (auto& h : list) {
        if (ieq(h.name, name) && h.value) return &h;
    }
    return nullptr;
}

// A request as it goes on the wire. Everything that can fail on bad input
// fails while it is built, before the transfer.
struct Prepared {
    std::string method, url;
    std::vector<HeaderEntry> headers;
    std::optional<std::string> body;
    std::string cookie_line;
    std::string proxy;  // empty: a direct connection
    std::string ca_file;
    long long max_body = 0;
    Timeout timeout;  // within the range the clock converts
    // The request carries something a redirect must not take to another
    // origin (see http.hpp).
    bool credentials = false;
};

// The defaults, less the removed ones, then the caller's.
std::vector<HeaderEntry> header_entries(const Request& req) {
    std::vector<HeaderEntry> headers = {
        {"Accept-Encoding", std::string("gzip, deflate")},
        {"Accept", std::string("*/*")},
        {"Connection", std::string("keep-alive")},
    };
    for (auto& name : req.removed_headers) set_header(headers, name, std::nullopt);
    for (auto& [k, v] : req.headers) {
        check_header_part(k, v);
        set_header(headers, k, v);
    }
    return headers;
}

// The body of the one kind given, with its Content-Type unless the caller
// gave one.
std::optional<std::string> request_body(const Request& req, std::vector<HeaderEntry>& headers) {
    auto default_type = [&](const char* type) {
        if (!find_header(headers, "Content-Type")) set_header(headers, "Content-Type", std::string(type));
    };
    if (req.form) {
        default_type("application/x-www-form-urlencoded");
        return form_encode(*req.form);
    }
    if (req.json) {
        default_type("application/json");
        return *req.json;
    }
    return req.raw;
}

std::string cookie_line(const Request& req) {
    std::string line;
    for (auto& [name, value] : req.cookies) {
        check_header_part("Cookie", name);
        if (value) check_header_part("Cookie", *value);
        if (!line.empty()) line += "; ";
        line += name;
        if (value) line += "=" + *value;
    }
    return line;
}

// The proxy the map names for the URL's scheme; empty: a direct connection.
std::string proxy_for(const std::string& url, const ProxyMap& proxies) {
    const std::string scheme = url.substr(0, url.find(':'));
    return (scheme == "https" ? proxies.https : proxies.http).value_or("");
}

// A prepared URL's scheme, host and port (the scheme's default when none is
// given).
struct Origin {
    std::string scheme, host, port;
};

// What lies between "scheme://" and the path: user information, host, port.
std::string authority_of(const std::string& url) {
    const size_t start = url.find("://") + 3;
    return url.substr(start, url.find_first_of("/?#", start) - start);
}

Origin origin_of(const std::string& url) {
    Origin o;
    o.scheme = url.substr(0, url.find("://"));
    std::string authority = authority_of(url);
    if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    const size_t host_end = authority.rfind('[', 0) == 0 ? authority.find(']') + 1 : authority.find(':');
    o.host = authority.substr(0, host_end);
    if (host_end < authority.size()) o.port = authority.substr(host_end + 1);
    if (o.port.empty()) o.port = o.scheme == "https" ? "443" : "80";
    return o;
}

// Whether a redirect from `from` to `to` may take the request's credentials
// along: the same origin, or the same host moved from http on its default
// port to https on its default port (as requests keeps credentials).
bool same_origin(const std::string& from, const std::string& to) {
    const Origin a = origin_of(from), b = origin_of(to);
    if (a.host != b.host) return false;
    if (a.scheme == b.scheme) return a.port == b.port;
    return a.scheme == "http" && a.port == "80" && b.scheme == "https" && b.port == "443";
}

bool carries_credentials(const Request& req, const Prepared& p) {
    return !req.cookies.empty() || p.body || p.url.find('?') != std::string::npos ||
           authority_of(p.url).find('@') != std::string::npos || find_header(p.headers, "Authorization") ||
           find_header(p.headers, "Cookie");
}

Prepared prepare(const Request& req) {
    Prepared p;
    p.method = req.method;
    for (auto& c : p.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    detail::check_method(p.method);
    p.url = prepare_url(req.url, req.params);
    p.headers = header_entries(req);
    p.body = request_body(req, p.headers);
    p.cookie_line = cookie_line(req);
    p.proxy = proxy_for(p.url, req.proxies);
    p.ca_file = !req.ca_file.empty() ? req.ca_file : settings().ca_file;
    p.max_body = std::max(0LL, req.max_answer_bytes.value_or(settings().max_answer_bytes));
    p.timeout = {clamp_time_limit(req.timeout.connect, 0), clamp_time_limit(req.timeout.read, 0),
                 clamp_time_limit(req.timeout.total, 0)};
    p.credentials = carries_credentials(req, p);
    return p;
}

// The request for the next hop of a redirect answered with `status`, as
// requests rebuilds it: 301 (for a POST), 302 and 303 turn it into a GET, and
// every redirect but 307 and 308 drops the body with its headers.
void redirect(Prepared& p, long status, std::string target, const Request& req) {
    if ((status == 302 || status == 303) && p.method != "HEAD") p.method = "GET";
    if (status == 301 && p.method == "POST") p.method = "GET";
    if (status != 307 && status != 308) {
        p.body.reset();
        for (const char* name : {"Content-Type", "Content-Length", "Transfer-Encoding"}) {
            p.headers.erase(std::remove_if(p.headers.begin(), p.headers.end(),
                                           [&](const HeaderEntry& h) { return ieq(h.name, name); }),
                            p.headers.end());
        }
    }
    p.url = std::move(target);
    p.proxy = proxy_for(p.url, req.proxies);
}

// The header list handed to libcurl. An empty value is sent as "Name;", a
// removed header as "Name:" (which drops libcurl's own); Accept-Encoding is
// libcurl's to send, so that it also decodes the body.
Slist header_list(const std::vector<HeaderEntry>& headers, std::optional<std::string>& accept_encoding) {
    Slist list;
    for (auto& h : headers) {
        if (ieq(h.name, "Content-Length") || ieq(h.name, "Transfer-Encoding")) continue;  // from the body
        if (!h.value) {
            slist_add(list, h.name + ":");
            continue;
        }
        if (ieq(h.name, "Accept-Encoding") && !h.value->empty()) {
            accept_encoding = *h.value;
            continue;
        }
        slist_add(list, h.value->empty() ? h.name + ";" : h.name + ": " + *h.value);
    }
    if (!find_header(headers, "Accept")) slist_add(list, "Accept:");
    if (!find_header(headers, "Content-Type")) slist_add(list, "Content-Type:");
    slist_add(list, "Expect:");
    return list;
}

// Where and how to connect: the URL as prepared, HTTP/1.1, no netrc, the
// request's proxy only, TLS verification, the connect time-out, redirects.
void set_connection_options(CURL* e, const Prepared& p, const Request& req, double total_left) {
    curl_easy_setopt(e, CURLOPT_URL, p.url.c_str());
    // The URL is already prepared (dot segments resolved): send it as it is.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // A transfer ended while its host name is being resolved (a time-out, a
    // cancellation) leaves the resolver's thread to finish by itself rather
    // than waiting for it inside a TLS section: a hanging DNS server would
    // hold every fork of the process that long.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // the session's cookie engine
    // Redirects are followed here, hop by hop (Session::request), not by libcurl.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Proxies only as the request names them: never the environment's. The
    // credentials go apart from the address, decoded, so that libcurl
    // neither misreads a password holding "@", "/" or "#" as the host nor
    // names a piece of it in an error text.
    const url::SplitUrl proxy = url::split_configured_url(p.proxy);
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.address.c_str());
    if (!proxy.credentials.user_info.empty()) {
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy.credentials.user.c_str());
        if (proxy.credentials.has_password)
            curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy.credentials.password.c_str());
    }
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    const long verify = req.verify ? 1L : 0L;
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, req.verify ? 2L : 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, req.verify ? 2L : 0L);
    if (!p.ca_file.empty()) {
        // a named bundle is the only trust store, as with requests' verify=<path>
        // (libcurl reads it only where the shared store cannot be read)
        curl_easy_setopt(e, CURLOPT_CAINFO, p.ca_file.c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, p.ca_file.c_str());
        curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    }
    if (p.timeout.connect > 0) {
        long ms = static_cast<long>(std::ceil(p.timeout.connect * 1000.0));
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max(ms, 1L));
    }
    if (total_left > 0) {
        long ms = static_cast<long>(std::ceil(total_left * 1000.0));
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(ms, 1L));
    }
}

void set_callbacks(CURL* e, Transfer& t) {
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, detail::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, detail::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, detail::on_sockopt);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, detail::on_prereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, detail::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
}

void set_buffers(CURL* e, const Request& req) {
    if (!req.small_buffers) return;
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kSmallSendBuffer);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kSmallReceiveBuffer);
}

void set_method_and_body(CURL* e, const Prepared& p) {
    if (p.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (p.method == "GET" && !p.body) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        // Every other method carries a body, empty if need be, so that
        // Content-Length is sent as requests sends it.
        static const std::string empty;
        const std::string& b = p.body ? *p.body : empty;
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, b.data());
        if (p.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, p.method.c_str());
    }
}

// The hop speaks TLS: to its target, or to its proxy.
bool uses_tls(const Prepared& p) {
    auto https = [](const std::string& url) { return url.size() >= 8 && ieq(url.substr(0, 8), "https://"); };
    return https(p.url) || https(p.proxy);
}

// How long one wait between the steps of a transfer lasts at most; libcurl
// shortens it to its own next time-out.
constexpr int kStepWaitMs = 1000;

// The transfer set up on `e`, run on the session's multi handle `m` step by
// step: each step in a TLS section, the waits for its sockets outside, so
// that a fork waits for one step at most. `cancel` (if any) wakes the wait
// and ends the transfer.
CURLcode run_transfer(CURLM* m, CURL* e, Cancellation* cancel, Transfer& t) {
    CURLMcode mc = curl_multi_add_handle(m, e);
    if (mc != CURLM_OK) return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
    CURLcode rc = CURLE_OK;
    for (;;) {
        if (cancel && cancel->cancelled()) {
            t.cancelled = true;
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int running = 0;
        {
            TlsSection section;
            mc = curl_multi_perform(m, &running);
        }
        if (mc != CURLM_OK) {
            rc = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(m, &left))
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
            break;
        }
        mc = curl_multi_poll(m, nullptr, 0, kStepWaitMs, nullptr);
        if (mc != CURLM_OK) {
            rc = CURLE_RECV_ERROR;
            break;
        }
    }
    TlsSection section;  // a connection that cannot be kept is closed here
    curl_multi_remove_handle(m, e);
    return rc;
}

// One transfer on the session's handles (the caller holds its lock); the
// response is filled in, a failure returned. `total_left`: what remains of
// the request's total bound (0: none).
std::optional<Error> perform(CURL* e, CURLM* m, const Prepared& p, const Request& req, double total_left,
                             Response& resp, std::string& redirect_url) {
    Transfer t;
    t.resp = &resp;
    t.timeout = p.timeout;
    t.total_first = total_left > 0 && (p.timeout.connect <= 0 || total_left < p.timeout.connect);
    t.max_body = p.max_body;
    t.follows_redirects = req.allow_redirects;
    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = '\0';

    curl_easy_reset(e);  // keeps the connections and the cookies of the session
    std::optional<std::string> accept_encoding;
    Slist list = header_list(p.headers, accept_encoding);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    set_connection_options(e, p, req, total_left);
    detail::SharedSetup shared(e, req.verify && uses_tls(p), p.ca_file);
    set_callbacks(e, t);
    set_buffers(e, req);
    if (accept_encoding) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, accept_encoding->c_str());
    if (!p.cookie_line.empty()) curl_easy_setopt(e, CURLOPT_COOKIE, p.cookie_line.c_str());
    set_method_and_body(e, p);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());

    CURLcode rc = run_transfer(m, e, req.cancellation.get(), t);

    std::optional<Error> failure;
    if (rc == CURLE_WRITE_ERROR && t.failed_body_cut) rc = CURLE_OK;  // the answer stands as far as it was read
    if (rc != CURLE_OK) {
        failure = detail::transfer_error(rc, errbuf, t, p.url, !p.proxy.empty());
    } else {
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.status_code);
        char* eff = nullptr;
        curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff);
        resp.url = eff ? eff : p.url;
        char* location = nullptr;
        curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
        redirect_url = location ? location : "";
    }
    // Nothing of this request may stay on the handle: pointers into this frame.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    return failure;
}

constexpr int kMaxRedirects = 30;

using detail::is_redirect;

// The request and its redirects, each hop one transfer; the total bound
// covers them all.
std::optional<Error> perform_following(CURL* e, CURLM* m, Prepared p, const Request& req, Response& resp) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (int hops = 0;; ++hops) {
        double total_left = 0;
        if (p.timeout.total > 0) {
            total_left = p.timeout.total - std::chrono::duration<double>(Clock::now() - start).count();
            total_left = std::max(total_left, 0.001);
        }
        std::string location;
        if (auto failure = perform(e, m, p, req, total_left, resp, location)) return failure;
        if (!req.allow_redirects || !is_redirect(resp.status_code) || location.empty()) return std::nullopt;
        if (hops == kMaxRedirects) {
            return Error(ErrorKind::TooManyRedirects,
                         "TooManyRedirects: Exceeded " + std::to_string(kMaxRedirects) +
                             " redirects. for url: " + url::mask_user_info(p.url));
        }
        std::string target;
        try {
            target = prepare_url(location);
        } catch (const Error& error) {
            return error;
        }
        if (p.credentials && !same_origin(p.url, target)) return detail::redirect_refused(target, p.url);
        redirect(p, resp.status_code, std::move(target), req);
    }
}

}  // namespace

void global_init() {
    std::call_once(g_init_once, [] {
        curl_global_init(CURL_GLOBAL_ALL);
        install_fork_gate();
        detail::init_shared_setup();
    });
}

bool is_success_status(long status_code) { return std::to_string(status_code).rfind("20", 0) == 0; }

bool Response::success() const { return is_success_status(status_code); }

std::string Response::repr() const { return "<Response [" + std::to_string(status_code) + "]>"; }

std::string Response::header(std::string_view name) const {
    for (auto& [k, v] : headers) {
        if (ieq(k, name)) return v;
    }
    return {};
}

void Cancellation::cancel() {
    std::lock_guard<std::mutex> hold(mutex_);
    cancelled_.store(true);
    if (waiting_) curl_multi_wakeup(static_cast<CURLM*>(waiting_));
}

void Cancellation::attach(void* multi) {
    std::lock_guard<std::mutex> hold(mutex_);
    waiting_ = multi;
}

void Cancellation::detach() {
    std::lock_guard<std::mutex> hold(mutex_);
    waiting_ = nullptr;
}

// The session's handles: the easy handle keeps its cookies between
// requests, the multi handle runs its transfers and keeps its connections.
struct Session::Impl {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    std::mutex mu;

    ~Impl() {
        TlsSection section;  // kept TLS connections are shut down here
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }
};

Session::Session() : impl_(std::make_unique<Impl>()) {
    global_init();
    impl_->easy = curl_easy_init();
    impl_->multi = curl_multi_init();
    if (!impl_->easy || !impl_->multi) throw std::runtime_error("cannot create an HTTP session");
}

Session::~Session() = default;

Response Session::request(const Request& req) {
    const Prepared p = prepare(req);
    Response resp;
    std::optional<Error> failure;
    auto run = [&] {
        std::lock_guard<std::mutex> lock(impl_->mu);
        // The request's cancellation wakes this session's transfers while it runs.
        struct Attached {
            Cancellation* cancel;
            Attached(Cancellation* c, CURLM* m) : cancel(c) {
                if (cancel) cancel->attach(m);
            }
            ~Attached() {
                if (cancel) cancel->detach();
            }
        } attached(req.cancellation.get(), impl_->multi);
        failure = perform_following(impl_->easy, impl_->multi, p, req, resp);
    };
    without_gil(run);
    if (failure) throw *failure;
    return resp;
}

}  // namespace orv::core::http
