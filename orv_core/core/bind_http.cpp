// The HTTP session as the interpreter sees it: init_session(), a Session with
// a requests-like surface, its Response, and the exception classes whose
// texts carry the names the service's error categories look for.
#include <pybind11/stl.h>

#include <memory>
#include <optional>

#include "orv_core/binders.hpp"
#include "orv_core/core/http.hpp"
#include "orv_core/core/pystr.hpp"

namespace orv {

namespace http = core::http;

namespace {

// The exception classes, created once at import and never released.
struct ErrorClasses {
    // Each field is filled by new_exception in bind_http. class_for, the exception translator and
    // raise_for_status read these fields, so they hold empty objects until bind_http has run.
    py::object base, connection, proxy, ssl, timeout, connect_timeout, read_timeout, redirects,
        invalid_url, invalid_header, http_error;
};

// The classes are allocated on the heap and never freed, so no py::object destructor runs at
// process exit, when the interpreter may already be finalised.
ErrorClasses& error_classes() {
    static auto* c = new ErrorClasses();
    return *c;
}

// Creates orv_core.<name> with the given bases and doc, sets it as an attribute of the module, and
// returns it. The new reference from PyErr_NewExceptionWithDoc is stolen, so the returned object
// owns it, while the module attribute holds a second reference.
py::object new_exception(py::module_& m, const char* name, py::tuple bases, const char* doc) {
    std::string qualified = std::string("orv_core.") + name;
    PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.ptr(), nullptr);
    if (!cls) throw py::error_already_set();
    auto obj = py::reinterpret_steal<py::object>(cls);
    m.attr(name) = obj;
    return obj;
}

// Maps a transport error kind to its class. Other, and any value not listed, falls through to
// RequestException. The plain Timeout and HTTPError classes are never chosen here.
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
        case http::ErrorKind::Other: break;
    }
    return c.base;
}

// Thrown as http::Error so that the translator registered in bind_http raises it as InvalidHeader,
// with a text that begins with the class name.
[[noreturn]] void raise_invalid_header(const std::string& text) {
    throw http::Error(http::ErrorKind::InvalidHeader, "InvalidHeader: " + text);
}

// ---- argument conversion -------------------------------------------------

std::string bytes_of(py::handle b) {
    // PyBytes_AsStringAndSize raises TypeError for anything but bytes, and that error surfaces
    // unchanged. The size is passed on, so embedded NUL bytes are kept.
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(b.ptr(), &data, &size) != 0) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
}

// bytearray and memoryview count as bytes here, so key_values refuses them as pairs and apply_body
// sends them raw.
bool is_bytes_like(py::handle v) {
    return PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr()) || PyMemoryView_Check(v.ptr());
}

std::string bytes_like(py::handle v) {
    // PyBytes_FromObject copies any buffer-protocol object into new bytes. A null result carries
    // the interpreter's pending error.
    py::object b = py::reinterpret_steal<py::object>(PyBytes_FromObject(v.ptr()));
    if (!b) throw py::error_already_set();
    return bytes_of(b);
}

// str -> UTF-8, strictly (a lone surrogate is the interpreter's
// UnicodeEncodeError, as urlencode and quote raise it).
std::string strict_utf8(py::handle s) {
    // The UTF-8 buffer belongs to the str, so it is copied before the str can be released.
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
}

// Used in the texts of the type errors below.
std::string type_name(py::handle v) { return Py_TYPE(v.ptr())->tp_name; }

// A header name or value: bytes as given; a text in Latin-1 when it fits
// (what HTTP/1.1 header fields carry), otherwise as UTF-8 rather than failing.
std::string header_text(py::handle v, py::handle name, bool is_name) {
    // Bytes pass through unchanged, with no encoding check.
    if (PyBytes_Check(v.ptr())) return bytes_of(v);
    if (!PyUnicode_Check(v.ptr())) {
        // A part that is not text is refused as InvalidHeader. The text names the part, the header
        // it came from and its type, and adds "(name)" when the part is the name itself.
        raise_invalid_header("Header part (" + core::str_of(py::repr(v)) + ") from (" +
                             core::str_of(py::repr(name)) + ") must be of type str or bytes, not " +
                             core::str_of(py::repr(py::type::of(v))) + (is_name ? " (name)" : ""));
    }
    // Latin-1 is tried first: "café" becomes 4 bytes with é as 0xE9. A text containing "€" does
    // not fit, so the UnicodeEncodeError is cleared and the UTF-8 form, with € as three bytes, is
    // used.
    PyObject* latin = PyUnicode_AsLatin1String(v.ptr());
    if (latin) return bytes_of(py::reinterpret_steal<py::object>(latin));
    PyErr_Clear();
    return strict_utf8(v);
}

// A key or value of a form or query: urlencode's rules (bytes kept, str as
// UTF-8, anything else through str()).
std::string form_part(py::handle v) {
    // The int 5 becomes "5". A None key would become "None", while form_pairs drops None values
    // before they reach this point.
    if (PyBytes_Check(v.ptr())) return bytes_of(v);
    if (PyUnicode_Check(v.ptr())) return strict_utf8(v);
    return strict_utf8(py::str(v));
}

// Items of a mapping or of a sequence of pairs, as requests' to_key_val_list.
std::vector<std::pair<py::object, py::object>> key_values(py::handle obj, const char* what) {
    std::vector<std::pair<py::object, py::object>> out;
    // Scalars are refused before iteration: a str would otherwise iterate into characters, and a
    // number would fail with a less telling message.
    if (PyUnicode_Check(obj.ptr()) || is_bytes_like(obj) || PyBool_Check(obj.ptr()) ||
        PyLong_Check(obj.ptr()) || PyFloat_Check(obj.ptr())) {
        throw py::type_error(std::string(what) + ": cannot encode objects that are not 2-tuples");
    }
    py::object items = py::reinterpret_borrow<py::object>(obj);
    // A mapping yields its items() pairs. Anything else is iterated as given, so a list of 2-lists
    // also works, in its own order.
    if (py::hasattr(obj, "items")) items = obj.attr("items")();
    py::iterator it;
    // Only a TypeError from iter() is rewritten into the "mapping or sequence of pairs" text.
    // Other errors propagate unchanged.
    try {
        it = py::iter(items);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        throw py::type_error(std::string(what) + " must be a mapping or a sequence of pairs, not " +
                             type_name(obj));
    }
    for (py::handle item : it) {
        // Each item must be a sequence of exactly two that is not text or bytes: ('a', 1) passes,
        // but "ab" is refused although its length is 2. A failed PySequence_Size leaves an error
        // set, which is cleared so the type error replaces it.
        if (!PySequence_Check(item.ptr()) || PyUnicode_Check(item.ptr()) || is_bytes_like(item) ||
            PySequence_Size(item.ptr()) != 2) {
            PyErr_Clear();
            throw py::type_error(std::string(what) + ": cannot encode objects that are not 2-tuples");
        }
        auto pair = py::reinterpret_borrow<py::sequence>(item);
        // Both elements are held as owning objects, so they stay valid after the iterator releases
        // the item.
        out.emplace_back(py::object(pair[0]), py::object(pair[1]));
    }
    return out;
}

// requests' _encode_params: None values dropped, iterable values expanded.
http::Pairs form_pairs(py::handle obj, const char* what) {
    // For {'a': [1, None, 2], 'b': None, 'c': 'x'} the pairs are a=1, a=2, c=x. None values are
    // dropped, also inside lists, and a str or bytes value counts as one value although it is
    // iterable.
    http::Pairs out;
    for (auto& [k, v] : key_values(obj, what)) {
        std::string key = form_part(k);
        // Any other object with __iter__ expands, so a dict value contributes its keys.
        bool iterable = !PyUnicode_Check(v.ptr()) && !PyBytes_Check(v.ptr()) && py::hasattr(v, "__iter__");
        if (iterable) {
            for (py::handle e : v) {
                if (e.is_none()) continue;
                out.emplace_back(key, form_part(e));
            }
        } else if (!v.is_none()) {
            out.emplace_back(key, form_part(v));
        }
    }
    return out;
}

std::string query_text(py::handle params) {
    // None gives an empty query. str and bytes are taken as already encoded; everything else is
    // form-encoded from its pairs.
    if (params.is_none()) return {};
    if (PyUnicode_Check(params.ptr())) return strict_utf8(params);
    if (PyBytes_Check(params.ptr())) return bytes_of(params);
    return http::form_encode(form_pairs(params, "params"));
}

std::string url_text(py::handle url) {
    if (PyUnicode_Check(url.ptr())) return strict_utf8(url);
    // Bytes are decoded strictly as UTF-8 before use, so invalid bytes raise UnicodeDecodeError
    // before any request is built.
    if (PyBytes_Check(url.ptr())) return strict_utf8(py::reinterpret_steal<py::object>(
        [&] {
            PyObject* s = PyUnicode_FromEncodedObject(url.ptr(), "utf-8", "strict");
            if (!s) throw py::error_already_set();
            return s;
        }()));
    throw py::type_error("url must be str or bytes, not " + type_name(url));
}

double timeout_part(py::handle v, const char* which) {
    // None is stored as 0, a value no accepted timeout can have, since every accepted one is above
    // zero.
    if (v.is_none()) return 0;
    // bool is refused although it is a subclass of int.
    if (PyBool_Check(v.ptr()) || !(PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()))) {
        throw py::type_error(std::string("Timeout value ") + which + " was " +
                             core::str_of(py::repr(v)) + ", but it must be an int, float or None.");
    }
    double d = v.cast<double>();
    // Zero, negative, NaN and infinite values are refused. !(d > 0) catches NaN because every
    // comparison with NaN is false.
    if (!(d > 0) || std::isinf(d)) {
        throw py::value_error(std::string("Attempted to set ") + which + " timeout to " +
                              core::str_of(py::repr(v)) +
                              ", but the timeout cannot be set to a value less than or equal to 0.");
    }
    return d;
}

// A single number sets both limits: 5 gives connect 5 and read 5, while (3, None) gives connect 3
// and read 0. A list is accepted the way a tuple is, and any length but two is a ValueError. For a
// single bad value, the error text names "connect".
http::Timeout timeout_of(py::handle t) {
    http::Timeout out;
    if (t.is_none()) return out;
    if (PyTuple_Check(t.ptr()) || PyList_Check(t.ptr())) {
        auto seq = py::reinterpret_borrow<py::sequence>(t);
        if (seq.size() != 2) {
            throw py::value_error("Invalid timeout " + core::str_of(py::repr(t)) +
                                  ". Pass a (connect, read) timeout tuple, or a single float to set "
                                  "both timeouts to the same value.");
        }
        out.connect = timeout_part(seq[0], "connect");
        out.read = timeout_part(seq[1], "read");
        return out;
    }
    out.connect = out.read = timeout_part(t, "connect");
    return out;
}

// An empty string counts as no proxy, as None does. Any other type is a TypeError.
std::optional<std::string> proxy_value(py::handle v) {
    if (v.is_none()) return std::nullopt;
    if (!PyUnicode_Check(v.ptr())) throw py::type_error("a proxy must be a str or None, not " + type_name(v));
    std::string s = strict_utf8(v);
    if (s.empty()) return std::nullopt;
    return s;
}

// Any object with a get attribute is accepted as a mapping. With {'all': X, 'https': None}, http
// gets X, while https finds its own key first and gets no proxy, because that key's None ends the
// search.
http::ProxyMap proxies_of(py::handle p) {
    http::ProxyMap out;
    if (p.is_none()) return out;
    if (!PyDict_Check(p.ptr()) && !py::hasattr(p, "get")) {
        throw py::type_error("proxies must be a mapping, not " + type_name(p));
    }
    auto pick = [&](const char* scheme) -> std::optional<std::string> {
        // requests' order: the scheme's own key, then "all"
        for (const char* key : {scheme, "all"}) {
            if (p.attr("__contains__")(key).cast<bool>()) return proxy_value(p.attr("__getitem__")(key));
        }
        return std::nullopt;
    };
    out.http = pick("http");
    out.https = pick("https");
    return out;
}

// Headers keep the order given, duplicates included. A None value is recorded in removed_headers
// and drops every earlier value of that name, compared without regard to case; later values of the
// name are added again.
void apply_headers(http::Request& r, py::handle headers) {
    if (headers.is_none()) return;
    for (auto& [k, v] : key_values(headers, "headers")) {
        std::string name = header_text(k, k, true);
        if (v.is_none()) {
            r.removed_headers.push_back(name);
            // a later removal also drops an earlier value of the same name
            for (auto it = r.headers.begin(); it != r.headers.end();) {
                // "Accept" and "ACCEPT" match. Names of different length never match, and the
                // length test also keeps std::equal within bounds.
                bool same = it->first.size() == name.size() &&
                            std::equal(name.begin(), name.end(), it->first.begin(), [](char a, char b) {
                                return std::tolower(static_cast<unsigned char>(a)) ==
                                       std::tolower(static_cast<unsigned char>(b));
                            });
                // erase returns the following element, so the loop neither skips nor revisits one.
                it = same ? r.headers.erase(it) : it + 1;
            }
            continue;
        }
        r.headers.emplace_back(name, header_text(v, k, false));
    }
}

void apply_cookies(http::Request& r, py::handle cookies) {
    if (cookies.is_none()) return;
    for (auto& [k, v] : key_values(cookies, "cookies")) {
        // Names and values that are not text go through str() first, so the int 7 becomes "7". A
        // None value is kept as an empty optional rather than dropped.
        std::string name = header_text(PyUnicode_Check(k.ptr()) || PyBytes_Check(k.ptr()) ? k : py::str(k), k, true);
        std::optional<std::string> value;
        if (!v.is_none()) value = header_text(PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) ? v : py::str(v), k, false);
        // a later cookie of the same name replaces the earlier value in place
        bool replaced = false;
        for (auto& c : r.cookies) {
            if (c.first == name) {
                c.second = value;
                replaced = true;
            }
        }
        if (!replaced) r.cookies.emplace_back(name, value);
    }
}

void apply_body(http::Request& r, py::handle data, py::handle json) {
    // data takes precedence over json when it is truthy. An empty dict or empty str counts as
    // absent, so json is used instead. PyObject_IsTrue returns -1 when __bool__ raises, and the
    // check below passes that error on.
    const bool has_data = !data.is_none() && PyObject_IsTrue(data.ptr()) == 1;
    if (PyErr_Occurred()) throw py::error_already_set();
    if (has_data) {
        // str is sent as UTF-8, and bytes-like data as its bytes; both are sent raw. Any other
        // object becomes form pairs.
        if (PyUnicode_Check(data.ptr())) {
            r.raw = strict_utf8(data);
        } else if (is_bytes_like(data)) {
            r.raw = bytes_like(data);
        } else {
            r.form = form_pairs(data, "data");
        }
        return;
    }
    if (!json.is_none()) {
        // allow_nan=False makes NaN or infinity a ValueError instead of non-JSON tokens in the
        // body.
        py::object dumps = py::module_::import("json").attr("dumps");
        r.json = strict_utf8(dumps(json, py::arg("allow_nan") = false));
    }
}

// None and True mean verify, and False means do not. A str means verify with that file as the CA
// bundle. ca_file changes only in the str case.
bool verify_of(py::handle v, std::string& ca_file) {
    if (v.is_none()) return true;
    if (PyBool_Check(v.ptr())) return v.ptr() == Py_True;
    if (PyUnicode_Check(v.ptr())) {
        ca_file = core::utf8(v);
        return true;
    }
    throw py::type_error("verify must be a bool or the path of a CA bundle, not " + type_name(v));
}

// ---- Python objects ------------------------------------------------------

// The answer's headers: looked up without regard to case; a repeated header
// reads as its values joined by ", ".
struct PyHeaders {
    // Each name appears once; the first spelling seen is kept, and later values are appended to
    // it.
    std::vector<std::pair<std::string, std::string>> items;  // merged, first spelling kept

    static std::string lower(std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
    // Set-Cookie: a followed by set-cookie: b gives one entry "Set-Cookie" with the value "a, b".
    // The search is linear and lowers both names on each comparison, so building is quadratic in
    // the number of headers.
    explicit PyHeaders(const http::Pairs& raw) {
        for (auto& [k, v] : raw) {
            auto it = std::find_if(items.begin(), items.end(),
                                   [&](auto& p) { return lower(p.first) == lower(k); });
            if (it == items.end()) {
                items.emplace_back(k, v);
            } else {
                it->second += ", " + v;
            }
        }
    }
    // The returned pointer points into items and stays valid while this PyHeaders lives.
    const std::string* find(const std::string& name) const {
        auto l = lower(name);
        for (auto& p : items) {
            if (lower(p.first) == l) return &p.second;
        }
        return nullptr;
    }
};

// Each byte maps to the code point of the same value, so any byte string decodes and header bytes
// round-trip.
py::str latin1(const std::string& s) {
    PyObject* o = PyUnicode_DecodeLatin1(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

// Encodes a lookup key the way header_text encodes a name, Latin-1 when it fits and UTF-8
// otherwise, so a str key finds the stored bytes. Other types raise KeyError with the key's repr.
std::string header_key(py::handle key) {
    if (PyUnicode_Check(key.ptr())) {
        PyObject* b = PyUnicode_AsLatin1String(key.ptr());
        if (b) return bytes_of(py::reinterpret_steal<py::object>(b));
        PyErr_Clear();
        return strict_utf8(key);
    }
    if (PyBytes_Check(key.ptr())) return bytes_of(key);
    throw py::key_error(py::repr(key).cast<std::string>());
}

// The charset parameter of a Content-Type value, without quotes; "" if none.
std::string charset_of(const std::string& content_type) {
    // For 'text/html; Charset = "utf-8"' the parameter splits at '=', the key trims and lowers to
    // "charset", and the value trims to utf-8. Text before the first ';' is never examined, and
    // the first charset parameter wins.
    size_t pos = 0;
    while ((pos = content_type.find(';', pos)) != std::string::npos) {
        ++pos;
        size_t end = content_type.find(';', pos);
        std::string param = content_type.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        auto eq = param.find('=');
        // A parameter without '=' is skipped.
        if (eq == std::string::npos) continue;
        std::string key = param.substr(0, eq), value = param.substr(eq + 1);
        // A value made only of trimmed characters becomes empty, which reads as no charset.
        auto trim = [](std::string s, const char* chars) {
            auto b = s.find_first_not_of(chars);
            if (b == std::string::npos) return std::string();
            return s.substr(b, s.find_last_not_of(chars) - b + 1);
        };
        if (PyHeaders::lower(trim(key, " \t")) == "charset") return trim(trim(value, " \t"), "\"'");
    }
    return {};
}

struct PyResponse {
    http::Response r;
    PyHeaders headers;
    std::optional<std::string> encoding;
    // Built on the first read of content and reused afterwards, so later reads give the same bytes
    // object.
    py::object content_cache;

    // headers is built from r.headers after r has been moved in. This works because r is declared
    // before headers and is therefore initialised first; swapping the two fields would read a
    // moved-from response.
    explicit PyResponse(http::Response resp) : r(std::move(resp)), headers(r.headers) {
        if (auto* ct = headers.find("Content-Type")) {
            std::string cs = charset_of(*ct);
            if (!cs.empty()) encoding = cs;
        }
    }
    py::bytes content() {
        if (!content_cache) content_cache = py::bytes(r.body);
        return py::reinterpret_borrow<py::bytes>(content_cache);
    }
    // requests' text: the declared charset (an unknown one falls back), else
    // UTF-8; undecodable bytes become U+FFFD.
    py::str text() {
        // An unknown charset name raises LookupError, and a codec that does not produce text
        // raises TypeError; both fall back to UTF-8. Any other failure propagates.
        py::bytes c = content();
        if (encoding) {
            PyObject* s = PyUnicode_FromEncodedObject(c.ptr(), encoding->c_str(), "replace");
            if (s) return py::reinterpret_steal<py::str>(s);
            if (!PyErr_ExceptionMatches(PyExc_LookupError) && !PyErr_ExceptionMatches(PyExc_TypeError)) {
                throw py::error_already_set();
            }
            PyErr_Clear();
        }
        PyObject* s = PyUnicode_FromEncodedObject(c.ptr(), "utf-8", "replace");
        if (!s) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(s);
    }
    // Every status below 400 counts as ok, including 1xx and 3xx.
    bool ok() const { return r.status_code < 400; }
};

// The interpreter's view of a session. Calls are serialised by the session.
struct PySession {
    // Shared so that close() during another thread's request leaves that
    // request its session.
    std::shared_ptr<http::Session> s = std::make_shared<http::Session>();

    // Every argument is converted before the transport is called, so a bad argument raises without
    // sending anything. The first bad one is reported in this order: method, url, params, headers,
    // cookies, body, proxies, timeout, verify.
    PyResponse request(py::handle method, py::handle url, py::handle params, py::handle data,
                       py::handle headers, py::handle cookies, py::handle json, py::handle proxies,
                       py::handle timeout, py::handle verify, py::handle allow_redirects) {
        // The local copy keeps the session alive for this call even if close() resets s meanwhile.
        // A session that is already closed raises ValueError.
        std::shared_ptr<http::Session> session = s;
        if (!session) throw py::value_error("the session is closed");
        http::Request r;
        if (PyUnicode_Check(method.ptr())) {
            r.method = strict_utf8(method);
        } else if (PyBytes_Check(method.ptr())) {
            r.method = bytes_of(method);
        } else {
            throw py::type_error("method must be str or bytes, not " + type_name(method));
        }
        r.url = url_text(url);
        r.params = query_text(params);
        apply_headers(r, headers);
        apply_cookies(r, cookies);
        apply_body(r, data, json);
        r.proxies = proxies_of(proxies);
        r.timeout = timeout_of(timeout);
        r.verify = verify_of(verify, r.ca_file);
        // The truth of any object decides redirects, so 0 or "" turns them off. A result of -1
        // means __bool__ raised.
        int follow = PyObject_IsTrue(allow_redirects.ptr());
        if (follow < 0) throw py::error_already_set();
        r.allow_redirects = follow == 1;
        return PyResponse(session->request(r));
    }
};

}  // namespace

void bind_http(py::module_& m) {
    // Called before any class is registered, so it precedes every Session this module creates.
    http::global_init();

    // The exception classes. Their names stay clear of the builtins
    // (ConnectionError, TimeoutError) while their texts begin with the names
    // the service's category rule searches for.
    auto& c = error_classes();
    // The base class derives from OSError, so an except OSError clause also catches every request
    // error.
    c.base = new_exception(m, "RequestException", py::make_tuple(py::handle(PyExc_OSError)),
                           "An HTTP request of a session failed.");
    // Also derives from the builtin ConnectionError, so an except ConnectionError clause catches
    // it, along with ProxyError, SSLError and ConnectTimeout.
    c.connection = new_exception(m, "HTTPConnectionError",
                                 py::make_tuple(c.base, py::handle(PyExc_ConnectionError)),
                                 "The connection failed: refused, reset or unresolvable "
                                 "(text begins with \"ConnectionError\").");
    c.proxy = new_exception(m, "ProxyError", py::make_tuple(c.connection),
                            "The proxy could not be used (text begins with \"ProxyError\").");
    c.ssl = new_exception(m, "SSLError", py::make_tuple(c.connection),
                          "TLS failed, e.g. certificate verification (text begins with \"SSLError\").");
    c.timeout = new_exception(m, "Timeout", py::make_tuple(c.base, py::handle(PyExc_TimeoutError)),
                              "A time-out of the request.");
    // Has two bases, so catching either connection errors or time-outs catches it.
    c.connect_timeout = new_exception(m, "ConnectTimeout", py::make_tuple(c.connection, c.timeout),
                                      "No connection within the connect time-out "
                                      "(text begins with \"ConnectTimeout\").");
    c.read_timeout = new_exception(m, "ReadTimeout", py::make_tuple(c.timeout),
                                   "No data within the read time-out (text contains \"Read timed out\").");
    c.redirects = new_exception(m, "TooManyRedirects", py::make_tuple(c.base), "More than 30 redirects.");
    // InvalidURL and InvalidHeader also derive from ValueError.
    c.invalid_url = new_exception(m, "InvalidURL", py::make_tuple(c.base, py::handle(PyExc_ValueError)),
                                  "The URL cannot be requested (no scheme, no host, another scheme).");
    c.invalid_header = new_exception(m, "InvalidHeader", py::make_tuple(c.base, py::handle(PyExc_ValueError)),
                                     "A header, cookie or method that would break the request.");
    // Raised only by raise_for_status; class_for never returns it.
    c.http_error = new_exception(m, "HTTPError", py::make_tuple(c.base), "raise_for_status() on 4xx/5xx.");

    // Turns an http::Error escaping any bound function into the class for its kind, with what() as
    // the message. Other exception types fall through to other translators.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const http::Error& e) {
            py::str text = core::pystr(e.what());
            PyErr_SetObject(class_for(e.kind).ptr(), text.ptr());
        }
    });

    py::class_<PyHeaders>(m, "Headers", "The headers of an answer; names compared without regard to case.")
        .def("__getitem__",
             [](const PyHeaders& h, py::handle key) {
                 // Lookup ignores case. A missing name raises KeyError with the key's repr, as a
                 // dict does.
                 auto* v = h.find(header_key(key));
                 if (!v) throw py::key_error(py::repr(key).cast<std::string>());
                 return latin1(*v);
             })
        .def(
            "get",
            [](const PyHeaders& h, py::handle key, py::object dflt) -> py::object {
                // A key that is not str or bytes gives the default instead of raising, as a
                // missing name does.
                if (!PyUnicode_Check(key.ptr()) && !PyBytes_Check(key.ptr())) return dflt;
                auto* v = h.find(header_key(key));
                return v ? py::object(latin1(*v)) : dflt;
            },
            py::arg("key"), py::arg("default") = py::none())
        .def("__contains__",
             [](const PyHeaders& h, py::handle key) {
                 // A key that is not str or bytes is simply absent.
                 if (!PyUnicode_Check(key.ptr()) && !PyBytes_Check(key.ptr())) return false;
                 return h.find(header_key(key)) != nullptr;
             })
        .def("__len__", [](const PyHeaders& h) { return h.items.size(); })
        .def("__iter__",
             [](const PyHeaders& h) {
                 // Iterates over a snapshot list of the merged names, in first-seen order.
                 py::list keys;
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
            // Names are already merged without regard to case, so no dict entry overwrites
            // another.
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
                // Holds the charset from Content-Type unless it has been set since.
                return r.encoding ? py::object(py::str(*r.encoding)) : py::object(py::none());
            },
            [](PyResponse& r, py::handle v) {
                // Setting encoding changes what text and json decode with next, while content is
                // unaffected. Setting it to None makes text use UTF-8 and makes json try the bytes
                // first.
                if (v.is_none()) {
                    r.encoding.reset();
                } else if (PyUnicode_Check(v.ptr())) {
                    r.encoding = strict_utf8(v);
                } else {
                    throw py::type_error("encoding must be a str or None");
                }
            })
        .def_property_readonly("ok", &PyResponse::ok)
        .def(
            "json",
            [](PyResponse& r, py::kwargs kwargs) {
                // With no declared charset, json.loads receives the bytes. Only a
                // UnicodeDecodeError falls back to text(), which replaces bad bytes with U+FFFD; a
                // JSONDecodeError on the bytes propagates unchanged.
                py::object loads = py::module_::import("json").attr("loads");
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
                 // Only 400 to 599 raise: 404 gives "404 Client Error: <reason> for url: <url>",
                 // and 503 gives a Server Error. Statuses of 600 and above return quietly, like
                 // 2xx.
                 if (r.r.status_code < 400 || r.r.status_code >= 600) return;
                 std::string kind = r.r.status_code < 500 ? "Client Error" : "Server Error";
                 std::string text = std::to_string(r.r.status_code) + " " + kind + ": " +
                                    latin1(r.r.reason).cast<std::string>() + " for url: " + r.r.url;
                 // The error is set first, and error_already_set then carries it through pybind11
                 // to the caller.
                 PyErr_SetObject(error_classes().http_error.ptr(), core::pystr(text).ptr());
                 throw py::error_already_set();
             })
        .def("close", [](const PyResponse&) {})
        .def("__bool__", &PyResponse::ok)
        .def("__repr__", [](const PyResponse& r) { return r.r.repr(); });

    // Shared by request() as its docstring.
    auto request_doc =
        "Sends one request. data: a mapping or pairs (form, urlencoded as quote_plus does), or "
        "str/bytes (sent as is, no Content-Type added); json: any JSON value (sent as JSON text "
        "with Content-Type application/json unless headers name one); proxies: {'http': url or "
        "None, 'https': ...}; timeout: seconds, (connect, read) or None; verify: bool or a CA "
        "bundle path.";

    // get takes everything after params as keywords only. post takes data and json by position,
    // and everything else as keywords only.
    py::class_<PySession>(m, "Session",
                          "An HTTP session: keeps its connections and the cookies it receives; "
                          "takes nothing from the environment (no proxies, CA bundles or netrc).")
        .def(py::init<>())
        .def(
            "request",
            [](PySession& s, py::handle method, py::handle url, py::handle params, py::handle data,
               py::handle headers, py::handle cookies, py::handle json, py::handle proxies,
               py::handle timeout, py::handle verify, py::handle allow_redirects) {
                // The arguments are forwarded in PySession::request's order, which differs from
                // the Python signature of post.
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
                return s.request(py::str("POST"), url, params, data, headers, cookies, json, proxies,
                                 timeout, verify, allow_redirects);
            },
            py::arg("url"), py::arg("data") = py::none(), py::arg("json") = py::none(), py::kw_only(),
            py::arg("params") = py::none(), py::arg("headers") = py::none(), py::arg("cookies") = py::none(),
            py::arg("proxies") = py::none(), py::arg("timeout") = py::none(), py::arg("verify") = true,
            py::arg("allow_redirects") = true, "POST; see request().")
        .def_property_readonly("trust_env", [](const PySession&) { return false; },
                               "Always False: nothing is taken from the environment.")
        .def("close", [](PySession& s) { s.s.reset(); })
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](PySession& s, py::args) {
            // Closes the session and returns False, so an exception raised in the with body
            // propagates.
            s.s.reset();
            return false;
        });

    // Each PySession builds its own http::Session in its default member initialiser, so no two
    // sessions share connections or cookies.
    m.def(
        "init_session", [] { return PySession(); },
        "A new HTTP session, independent of every other, that takes no proxy, certificate or "
        "credential settings from the environment.");
}

}  // namespace orv
