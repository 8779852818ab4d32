// The HTTP session as the interpreter sees it: init_session(), a Session with
// a requests-like surface, its Response, and the exception classes whose
// texts carry the names the service's error categories look for.
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <unordered_map>

#include "orv_core/binders.hpp"
#include "orv_core/core/http/py_request.hpp"
#include "orv_core/core/http/session.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/settings/time_limit.hpp"
#include "orv_core/core/text/text.hpp"
#include "orv_core/core/text/url.hpp"

namespace orv {

namespace http = core::http;

namespace {

// The exception classes, created once at import and never released.
struct ErrorClasses {
    // The class objects are held here for the life of the process; because the struct is created
    // with new and never deleted, these py::object members are never destroyed, so no reference
    // count is dropped when the process exits.
    py::object base, connection, proxy, ssl, timeout, connect_timeout, read_timeout, redirects,
        invalid_url, invalid_header, http_error, too_large, redirect_refused;
};

// A function-local static pointer: the first call builds the empty struct (C++ makes that
// initialisation happen once, even across threads), and every later call returns the same instance
// that bind_http fills.
ErrorClasses& error_classes() {
    static auto* c = new ErrorClasses();
    return *c;
}

// Creates an exception class whose qualified name is "orv_core.<name>", for example
// "orv_core.ProxyError", and also stores it on the module under the bare name.
// PyErr_NewExceptionWithDoc returns a new reference, which reinterpret_steal takes over. On
// failure the Python error is already set, so throwing error_already_set passes it on.
py::object new_exception(py::module_& m, const char* name, py::tuple bases, const char* doc) {
    std::string qualified = std::string("orv_core.") + name;
    PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.ptr(), nullptr);
    if (!cls) throw py::error_already_set();
    auto obj = py::reinterpret_steal<py::object>(cls);
    m.attr(name) = obj;
    return obj;
}

// Picks the Python class for a C++ error kind. Other, and any kind without a case, falls through
// to the base RequestException. Only a handle is returned; the class stays alive because
// error_classes() owns it.
py::handle class_for(http::ErrorKind kind) {
    auto& c = error_classes();
    switch (kind) {
        case http::ErrorKind::Proxy: return c.proxy;
        case http::ErrorKind::Connection: return c.connection;
        case http::ErrorKind::ConnectTimeout: return c.connect_timeout;
        case http::ErrorKind::ReadTimeout: return c.read_timeout;
        case http::ErrorKind::SSL: return c.ssl;
        case http::ErrorKind::TooManyRedirects: return c.redirects;
        case http::ErrorKind::InvalidURL: return c.invalid_url;
        case http::ErrorKind::InvalidHeader: return c.invalid_header;
        case http::ErrorKind::AnswerTooLarge: return c.too_large;
        case http::ErrorKind::RedirectRefused: return c.redirect_refused;
        case http::ErrorKind::Other: break;
    }
    return c.base;
}

using http::header_key;
using http::latin1;

// ---- Python objects ------------------------------------------------------

// The answer's headers: looked up without regard to case; a repeated header
// reads as its values joined by ", ".
struct PyHeaders {
    // Holds one entry per distinct name, in order of first appearance, with the spelling first
    // seen.
    std::vector<std::pair<std::string, std::string>> items;  // merged, first spelling kept
    std::unordered_map<std::string, size_t> index;           // lower-case name -> its item

    explicit PyHeaders(const http::Pairs& raw) {
        for (auto& [k, v] : raw) {
            // emplace inserts only if the lower-cased name is new. For example, raw
            // [("Set-Cookie","a=1"), ("set-cookie","b=2")] yields the single item ("Set-Cookie",
            // "a=1, b=2").
            auto [it, added] = index.emplace(core::ascii_lower(k), items.size());
            if (added)
                items.emplace_back(k, v);
            else
                items[it->second].second += ", " + v;
        }
    }
    // Returns a pointer into items, valid while this PyHeaders lives, or nullptr if the name is
    // absent; the key is lower-cased the same way as in the constructor.
    const std::string* find(const std::string& name) const {
        auto it = index.find(core::ascii_lower(name));
        return it == index.end() ? nullptr : &items[it->second].second;
    }
};

struct PyResponse {
    http::Response r;
    PyHeaders headers;
    std::optional<std::string> encoding;
    py::object content_cache;

    // r is declared before headers, so it is initialised first and headers(r.headers) reads the
    // moved-in response; swapping the two member declarations would have headers read an empty
    // response.
    explicit PyResponse(http::Response resp) : r(std::move(resp)), headers(r.headers) {
        encoding = http::declared_charset(r);
    }
    // The bytes object is built on the first call and cached, so later calls hand back the same
    // Python object; reinterpret_borrow adds a reference for the caller.
    py::bytes content() {
        if (!content_cache) content_cache = py::bytes(r.body);
        return py::reinterpret_borrow<py::bytes>(content_cache);
    }
    // The text is decoded again on each call with the current encoding, so assigning encoding
    // changes what text returns.
    py::str text() const { return http::response_text(r, encoding); }
    // Every status below 400 counts as ok, 3xx included, for example a 302 when allow_redirects is
    // false.
    bool ok() const { return r.status_code < 400; }
};

// The interpreter's view of a session. Calls are serialised by the session.
struct PySession {
    // Shared so that close() during another thread's request leaves that
    // request its session.
    std::shared_ptr<http::Session> s = std::make_shared<http::Session>();
    // The longest answer body accepted; nullopt: settings().max_answer_bytes.
    std::optional<long long> max_answer_bytes;
    // The bound of a whole request, redirects included; nullopt:
    // settings().api_total_timeout.
    std::optional<double> total_timeout;

    PyResponse request(py::handle method, py::handle url, py::handle params, py::handle data,
                       py::handle headers, py::handle cookies, py::handle json, py::handle proxies,
                       py::handle timeout, py::handle verify, py::handle allow_redirects) {
        // A local copy of the pointer: if another thread calls close() and resets s while this
        // request runs, the Session stays alive until this copy is dropped.
        std::shared_ptr<http::Session> session = s;
        if (!session) throw py::value_error("the session is closed");
        // Converts and checks the Python arguments into a plain request; conversion errors are
        // raised here, before any network activity.
        http::Request r = http::request_from(method, url, params, data, headers, cookies, json, proxies, timeout,
                                             verify, allow_redirects);
        // The session's own bounds replace whatever request_from set. A nullopt total_timeout
        // reads settings() on each call, so a settings change applies to the next request.
        r.max_answer_bytes = max_answer_bytes;
        r.timeout.total = total_timeout.value_or(core::settings().api_total_timeout);
        // Any http::Error thrown here reaches Python through the translator registered in
        // bind_http.
        return PyResponse(session->request(r));
    }
};

}  // namespace

void bind_http(py::module_& m) {
    // Runs at import, before any class is bound, so it precedes the creation of any Session.
    http::global_init();

    // The exception classes. Their names stay clear of the builtins
    // (ConnectionError, TimeoutError) while their texts begin with the names
    // the service's category rule searches for.
    auto& c = error_classes();
    // The base derives from OSError, so an `except OSError` also catches every request failure.
    c.base = new_exception(m, "RequestException", py::make_tuple(py::handle(PyExc_OSError)),
                           "An HTTP request of a session failed.");
    // Derives from both the base and the builtin ConnectionError, so `except ConnectionError`
    // still works even though the class has its own name.
    c.connection = new_exception(m, "HTTPConnectionError",
                                 py::make_tuple(c.base, py::handle(PyExc_ConnectionError)),
                                 "The connection failed: refused, reset or unresolvable "
                                 "(text begins with \"ConnectionError\").");
    // ProxyError and SSLError derive from the connection class, so catching HTTPConnectionError
    // also catches them.
    c.proxy = new_exception(m, "ProxyError", py::make_tuple(c.connection),
                            "The proxy could not be used (text begins with \"ProxyError\").");
    c.ssl = new_exception(m, "SSLError", py::make_tuple(c.connection),
                          "TLS failed, e.g. certificate verification (text begins with \"SSLError\").");
    c.timeout = new_exception(m, "Timeout", py::make_tuple(c.base, py::handle(PyExc_TimeoutError)),
                              "A time-out of the request.");
    // ConnectTimeout is both a connection failure and a Timeout; both bases share
    // RequestException, so the method resolution order is consistent.
    c.connect_timeout = new_exception(m, "ConnectTimeout", py::make_tuple(c.connection, c.timeout),
                                      "No connection within the connect time-out "
                                      "(text begins with \"ConnectTimeout\").");
    // ReadTimeout is only a Timeout, not a connection failure, so `except HTTPConnectionError`
    // does not catch it.
    c.read_timeout = new_exception(m, "ReadTimeout", py::make_tuple(c.timeout),
                                   "No data within the read time-out (text contains \"Read timed out\").");
    c.redirects = new_exception(m, "TooManyRedirects", py::make_tuple(c.base), "More than 30 redirects.");
    // Also a ValueError, as is InvalidHeader below, so the URL and header checks can be caught as
    // bad values.
    c.invalid_url = new_exception(m, "InvalidURL", py::make_tuple(c.base, py::handle(PyExc_ValueError)),
                                  "The URL cannot be requested (no scheme, no host, another scheme).");
    c.invalid_header = new_exception(m, "InvalidHeader", py::make_tuple(c.base, py::handle(PyExc_ValueError)),
                                     "A header, cookie or method that would break the request.");
    // Raised only by Response.raise_for_status below, never by a request itself.
    c.http_error = new_exception(m, "HTTPError", py::make_tuple(c.base), "raise_for_status() on 4xx/5xx.");
    c.too_large = new_exception(m, "AnswerTooLarge", py::make_tuple(c.base),
                                "The answer's body (decoded) passed the session's max_answer_bytes.");
    c.redirect_refused = new_exception(m, "RedirectRefused", py::make_tuple(c.base),
                                       "A redirect to another host or port, or from https to http, of a request "
                                       "that carries credentials (cookies, a body, a query).");

    // The translator only handles http::Error. Any other exception escapes the lambda when
    // rethrown, which makes pybind11 try its next translator.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const http::Error& e) {
            // The C++ message becomes the exception's only argument, so str(exc) starts with the
            // category name that the class docs quote.
            py::str text = core::pystr(e.what());
            PyErr_SetObject(class_for(e.kind).ptr(), text.ptr());
        }
    });

    py::class_<PyHeaders>(m, "Headers", "The headers of an answer; names compared without regard to case.")
        .def("__getitem__",
             [](const PyHeaders& h, py::handle key) {
                 // header_key turns a str or bytes key into the lookup name. A missing name raises
                 // KeyError carrying the key's repr.
                 auto* v = h.find(header_key(key));
                 if (!v) throw py::key_error(py::repr(key).cast<std::string>());
                 return latin1(*v);
             })
        .def(
            "get",
            [](const PyHeaders& h, py::handle key, py::object dflt) -> py::object {
                // Keys of any other type return the default instead of raising, unlike
                // __getitem__, where header_key decides.
                if (!PyUnicode_Check(key.ptr()) && !PyBytes_Check(key.ptr())) return dflt;
                auto* v = h.find(header_key(key));
                return v ? py::object(latin1(*v)) : dflt;
            },
            py::arg("key"), py::arg("default") = py::none())
        .def("__contains__",
             [](const PyHeaders& h, py::handle key) {
                 if (!PyUnicode_Check(key.ptr()) && !PyBytes_Check(key.ptr())) return false;
                 return h.find(header_key(key)) != nullptr;
             })
        .def("__len__", [](const PyHeaders& h) { return h.items.size(); })
        .def("__iter__",
             [](const PyHeaders& h) {
                 py::list keys;
                 // Iteration runs over a snapshot list of the merged names, so the Python side
                 // cannot disturb items.
                 for (auto& p : h.items) keys.append(latin1(p.first));
                 return py::iter(keys);
             })
        .def("keys",
             [](const PyHeaders& h) {
                 py::list keys;
                 for (auto& p : h.items) keys.append(latin1(p.first));
                 return keys;
             })
        .def("values",
             [](const PyHeaders& h) {
                 py::list vals;
                 for (auto& p : h.items) vals.append(latin1(p.second));
                 return vals;
             })
        .def("items",
             [](const PyHeaders& h) {
                 py::list out;
                 for (auto& p : h.items) out.append(py::make_tuple(latin1(p.first), latin1(p.second)));
                 return out;
             })
        .def("__repr__", [](const PyHeaders& h) {
            py::dict d;
            // Shown as a dict of the merged headers, in first-seen order.
            for (auto& p : h.items) d[latin1(p.first)] = latin1(p.second);
            return py::repr(d);
        });

    py::class_<PyResponse>(m, "Response", "The answer to a request of a Session.")
        .def_property_readonly("status_code", [](const PyResponse& r) { return r.r.status_code; })
        .def_property_readonly("reason", [](const PyResponse& r) { return latin1(r.r.reason); })
        .def_property_readonly("url", [](const PyResponse& r) { return core::pystr(r.r.url); })
        .def_property_readonly("headers", [](PyResponse& r) -> PyHeaders& { return r.headers; },
                               py::return_value_policy::reference_internal)
        .def_property_readonly("content", &PyResponse::content)
        .def_property_readonly("text", &PyResponse::text)
        .def_property(
            "encoding",
            [](const PyResponse& r) -> py::object {
                // Starts as the charset the answer declared, or None if it declared none.
                return r.encoding ? py::object(py::str(*r.encoding)) : py::object(py::none());
            },
            [](PyResponse& r, py::handle v) {
                if (v.is_none()) {
                    r.encoding.reset();
                } else if (PyUnicode_Check(v.ptr())) {
                    // A str that cannot be strictly encoded as UTF-8 fails here rather than at
                    // decode time.
                    r.encoding = core::utf8_strict(v);
                } else {
                    throw py::type_error("encoding must be a str or None");
                }
            })
        .def_property_readonly("ok", &PyResponse::ok)
        .def(
            "json",
            [](PyResponse& r, py::kwargs kwargs) {
                // json_loads_fn holds the interpreter's json.loads; the keyword arguments are
                // passed through to it.
                const py::object& loads = core::interp::json_loads_fn.get();
                // With no encoding set, the raw bytes are tried first. Only a UnicodeDecodeError
                // falls back to parsing text(); a JSONDecodeError or any other error propagates at
                // once.
                if (!r.encoding) {
                    // bytes let the reader detect UTF-8/16/32 and a BOM, as requests guesses
                    try {
                        return loads(r.content(), **kwargs);
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
                    }
                }
                return loads(r.text(), **kwargs);
            },
            "The body parsed as JSON (json.loads); errors are json.JSONDecodeError.")
        .def("raise_for_status",
             [](const PyResponse& r) {
                 // Statuses outside 400–599 return quietly. For example, 404 with reason "Not
                 // Found" gives "404 Client Error: Not Found for url: ...", with the URL's user
                 // info masked.
                 if (r.r.status_code < 400 || r.r.status_code >= 600) return;
                 std::string kind = r.r.status_code < 500 ? "Client Error" : "Server Error";
                 std::string text = std::to_string(r.r.status_code) + " " + kind + ": " +
                                    latin1(r.r.reason).cast<std::string>() +
                                    " for url: " + core::url::mask_user_info(r.r.url);
                 // The Python error is set first; throwing error_already_set then makes pybind11
                 // raise it unchanged.
                 PyErr_SetObject(error_classes().http_error.ptr(), core::pystr(text).ptr());
                 throw py::error_already_set();
             })
        .def("close", [](const PyResponse&) {})
        .def("__bool__", &PyResponse::ok)
        .def("__repr__", [](const PyResponse& r) { return r.r.repr(); });

    auto request_doc =
        "Sends one request. data: a mapping or pairs (form, urlencoded as quote_plus does), or "
        "str/bytes (sent as is, no Content-Type added); json: any JSON value (sent as JSON text "
        "with Content-Type application/json unless headers name one); proxies: {'http': url or "
        "None, 'https': ...}; timeout: seconds, (connect, read) or None; verify: bool or a CA "
        "bundle path.";

    py::class_<PySession>(m, "Session",
                          "An HTTP session: keeps its connections and the cookies it receives; "
                          "takes nothing from the environment (no proxies, CA bundles or netrc).")
        .def(py::init<>())
        .def(
            "request",
            [](PySession& s, py::handle method, py::handle url, py::handle params, py::handle data,
               py::handle headers, py::handle cookies, py::handle json, py::handle proxies,
               py::handle timeout, py::handle verify, py::handle allow_redirects) {
                // The positional order matches PySession::request, and json onward are
                // keyword-only.
                return s.request(method, url, params, data, headers, cookies, json, proxies, timeout,
                                 verify, allow_redirects);
            },
            py::arg("method"), py::arg("url"), py::arg("params") = py::none(), py::arg("data") = py::none(),
            py::arg("headers") = py::none(), py::arg("cookies") = py::none(), py::kw_only(),
            py::arg("json") = py::none(), py::arg("proxies") = py::none(), py::arg("timeout") = py::none(),
            py::arg("verify") = true, py::arg("allow_redirects") = true, request_doc)
        .def(
            "get",
            [](PySession& s, py::handle url, py::handle params, py::handle data, py::handle headers,
               py::handle cookies, py::handle json, py::handle proxies, py::handle timeout,
               py::handle verify, py::handle allow_redirects) {
                // get takes only url and params positionally; the method is fixed as "GET".
                return s.request(py::str("GET"), url, params, data, headers, cookies, json, proxies,
                                 timeout, verify, allow_redirects);
            },
            py::arg("url"), py::arg("params") = py::none(), py::kw_only(), py::arg("data") = py::none(),
            py::arg("headers") = py::none(), py::arg("cookies") = py::none(), py::arg("json") = py::none(),
            py::arg("proxies") = py::none(), py::arg("timeout") = py::none(), py::arg("verify") = true,
            py::arg("allow_redirects") = true, "GET; see request().")
        .def(
            "post",
            [](PySession& s, py::handle url, py::handle data, py::handle json, py::handle params,
               py::handle headers, py::handle cookies, py::handle proxies, py::handle timeout,
               py::handle verify, py::handle allow_redirects) {
                // post takes url, data and json positionally, while the call keeps
                // PySession::request's own argument order.
                return s.request(py::str("POST"), url, params, data, headers, cookies, json, proxies,
                                 timeout, verify, allow_redirects);
            },
            py::arg("url"), py::arg("data") = py::none(), py::arg("json") = py::none(), py::kw_only(),
            py::arg("params") = py::none(), py::arg("headers") = py::none(), py::arg("cookies") = py::none(),
            py::arg("proxies") = py::none(), py::arg("timeout") = py::none(), py::arg("verify") = true,
            py::arg("allow_redirects") = true, "POST; see request().")
        .def_property_readonly("trust_env", [](const PySession&) { return false; },
                               "Always False: nothing is taken from the environment.")
        .def_property(
            "max_answer_bytes", [](const PySession& s) { return s.max_answer_bytes; },
            [](PySession& s, std::optional<long long> bound) {
                // None restores the settings default, and 0 is accepted; only negative values are
                // refused.
                if (bound && *bound < 0) throw py::value_error("max_answer_bytes cannot be negative");
                s.max_answer_bytes = bound;
            },
            "The longest answer body (decoded) this session accepts, in bytes; None: "
            "settings.max_answer_bytes. A longer answer fails with AnswerTooLarge.")
        .def_property(
            "total_timeout", [](const PySession& s) { return s.total_timeout; },
            [](PySession& s, std::optional<double> seconds) {
                // checked_time_limit validates the value and may adjust or reject it; None returns
                // to settings.api_total_timeout.
                if (seconds) seconds = core::checked_time_limit(*seconds, "total_timeout");
                s.total_timeout = seconds;
            },
            "The longest a request of this session may take in all, redirects included, in seconds; None: "
            "settings.api_total_timeout. Past it the request fails with ReadTimeout (\"Request timed out.\").")
        .def("close", [](PySession& s) { s.s.reset(); })
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](PySession& s, py::args) {
            // Returning False lets any exception from the with-block propagate.
            s.s.reset();
            return false;
        });

    // Each call builds a fresh PySession, with its own http::Session and therefore its own
    // connections and cookies.
    m.def(
        "init_session", [] { return PySession(); },
        "A new HTTP session, independent of every other, that takes no proxy, certificate or "
        "credential settings from the environment.");
}

}  // namespace orv
