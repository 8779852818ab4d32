// The session: a request checked and prepared in full before the transfer,
// then one libcurl transfer on the session's handle.
#include "orv_core/core/http/session.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <mutex>

#include "orv_core/core/http/transfer.hpp"
#include "orv_core/core/interp/gil.hpp"
#include "orv_core/core/settings.hpp"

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

Prepared prepare(const Request& req) {
    Prepared p;
    p.method = req.method;
    for (auto& c : p.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    detail::check_method(p.method);
    p.url = prepare_url(req.url, req.params);
    p.headers = header_entries(req);
    p.body = request_body(req, p.headers);
    p.cookie_line = cookie_line(req);
    const std::string scheme = p.url.substr(0, p.url.find(':'));
    p.proxy = (scheme == "https" ? req.proxies.https : req.proxies.http).value_or("");
    p.ca_file = !req.ca_file.empty() ? req.ca_file : settings().ca_file;
    return p;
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
void set_connection_options(CURL* e, const Prepared& p, const Request& req) {
    curl_easy_setopt(e, CURLOPT_URL, p.url.c_str());
    // The URL is already prepared (dot segments resolved): send it as it is.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // the session's cookie engine
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.allow_redirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 30L);
    // Proxies only as the request names them: never the environment's.
    curl_easy_setopt(e, CURLOPT_PROXY, p.proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    const long verify = req.verify ? 1L : 0L;
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, req.verify ? 2L : 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, req.verify ? 2L : 0L);
    if (!p.ca_file.empty()) {
        // a named bundle is the only trust store, as with requests' verify=<path>
        curl_easy_setopt(e, CURLOPT_CAINFO, p.ca_file.c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, p.ca_file.c_str());
        curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    }
    if (req.timeout.connect > 0) {
        long ms = static_cast<long>(std::ceil(req.timeout.connect * 1000.0));
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max(ms, 1L));
    }
    if (req.timeout.total > 0) {
        long ms = static_cast<long>(std::ceil(req.timeout.total * 1000.0));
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

// One transfer on the session's handle (the caller holds its lock); the
// response is filled in, a failure returned.
std::optional<Error> perform(CURL* e, const Prepared& p, const Request& req, Response& resp) {
    Transfer t;
    t.easy = e;
    t.resp = &resp;
    t.read_timeout = req.timeout.read;
    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = '\0';

    curl_easy_reset(e);  // keeps the connections and the cookies of the session
    std::optional<std::string> accept_encoding;
    Slist list = header_list(p.headers, accept_encoding);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    set_connection_options(e, p, req);
    set_callbacks(e, t);
    if (accept_encoding) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, accept_encoding->c_str());
    if (!p.cookie_line.empty()) curl_easy_setopt(e, CURLOPT_COOKIE, p.cookie_line.c_str());
    set_method_and_body(e, p);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());

    CURLcode rc = curl_easy_perform(e);

    std::optional<Error> failure;
    if (rc != CURLE_OK) {
        failure = detail::transfer_error(rc, errbuf, t, req, p.url, !p.proxy.empty());
    } else {
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.status_code);
        char* eff = nullptr;
        curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff);
        resp.url = eff ? eff : p.url;
    }
    // Nothing of this request may stay on the handle: pointers into this frame.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    return failure;
}

}  // namespace

void global_init() {
    std::call_once(g_init_once, [] { curl_global_init(CURL_GLOBAL_ALL); });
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

struct Session::Impl {
    CURL* easy = nullptr;
    std::mutex mu;
};

Session::Session() : impl_(new Impl) {
    global_init();
    impl_->easy = curl_easy_init();
    if (!impl_->easy) {
        delete impl_;
        throw std::runtime_error("cannot create an HTTP session");
    }
}

Session::~Session() {
    curl_easy_cleanup(impl_->easy);
    delete impl_;
}

Response Session::request(const Request& req) {
    const Prepared p = prepare(req);
    Response resp;
    std::optional<Error> failure;
    auto run = [&] {
        std::lock_guard<std::mutex> lock(impl_->mu);
        failure = perform(impl_->easy, p, req, resp);
    };
    without_gil(run);
    if (failure) throw *failure;
    return resp;
}

}  // namespace orv::core::http
