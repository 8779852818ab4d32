/*
 * Converts the Python arguments of a request call into a Request, repeating requests' type checks,
 * error messages and encodings: header parts go in Latin-1 when they fit, form and query parts in
 * UTF-8, and timeouts and proxies are validated. request_from fills one Request field by field,
 * with add_headers and add_cookies applying later entries over earlier ones of the same name. For
 * the answer, response_text decodes the body with the declared charset only when linear_codec
 * accepts it, and otherwise as UTF-8. The code here uses the Python C API throughout and so runs
 * with the GIL held.
 */
#include "orv_core/core/http/py_request.hpp"

#include <algorithm>
#include <cmath>

#include "orv_core/core/http/charset.hpp"
#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/text/text.hpp"

namespace orv::core::http {

// PyBytes_AsStringAndSize accepts only a bytes object (or subclass); for anything else the raised
// TypeError is passed on as error_already_set.
std::string bytes_of(py::handle b) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(b.ptr(), &data, &size) != 0) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
}

// Latin-1 maps each byte to one code point, so a decode failure here can only be an allocation
// failure.
py::str latin1(const std::string& s) {
    PyObject* o = PyUnicode_DecodeLatin1(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

namespace {

[[noreturn]] void raise_invalid_header(const std::string& text) {
    throw Error(ErrorKind::InvalidHeader, "InvalidHeader: " + text);
}

bool is_bytes_like(py::handle v) {
    return PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr()) || PyMemoryView_Check(v.ptr());
}

// PyBytes_FromObject copies a bytes, bytearray or memoryview buffer into a new bytes object.
std::string bytes_like(py::handle v) {
    py::object b = py::reinterpret_steal<py::object>(PyBytes_FromObject(v.ptr()));
    if (!b) throw py::error_already_set();
    return bytes_of(b);
}

using py_errors::type_name;

// A text in Latin-1 when it fits (what HTTP/1.1 header fields carry),
// otherwise as UTF-8 rather than failing.
std::string latin1_or_utf8(py::handle text) {
    // "é" becomes the one byte 0xE9; "€" has no Latin-1 form, so the encode error is cleared and
    // the text is sent as UTF-8 instead.
    PyObject* latin = PyUnicode_AsLatin1String(text.ptr());
    if (latin) return bytes_of(py::reinterpret_steal<py::object>(latin));
    PyErr_Clear();
    return core::utf8_strict(text);
}

// A header name or value: bytes as given; a text in Latin-1 when it fits
// (what HTTP/1.1 header fields carry), otherwise as UTF-8 rather than failing.
std::string header_text(py::handle v, py::handle name, bool is_name) {
    // The name argument only labels the error message; is_name adds " (name)" when the name itself
    // is the bad part.
    if (PyBytes_Check(v.ptr())) return bytes_of(v);
    if (!PyUnicode_Check(v.ptr())) {
        raise_invalid_header("Header part (" + core::str_of(py::repr(v)) + ") from (" +
                             core::str_of(py::repr(name)) + ") must be of type str or bytes, not " +
                             core::str_of(py::repr(py::type::of(v))) + (is_name ? " (name)" : ""));
    }
    return latin1_or_utf8(v);
}

// A key or value of a form or query: urlencode's rules (bytes kept, str as
// UTF-8, anything else through str()).
std::string form_part(py::handle v) {
    if (PyBytes_Check(v.ptr())) return bytes_of(v);
    if (PyUnicode_Check(v.ptr())) return core::utf8_strict(v);
    // Other types go through str(): 5 gives "5" and True gives "True".
    return core::utf8_strict(py::str(v));
}

// Items of a mapping or of a sequence of pairs, as requests' to_key_val_list.
std::vector<std::pair<py::object, py::object>> key_values(py::handle obj, const char* what) {
    // Bare str, bytes-like, bool, int and float values are refused up front; a mapping is read
    // through items(). Each item must be a sequence of exactly two that is not text or bytes, so
    // [("a",1)] and {"a":1} pass but ["ab"] does not.
    std::vector<std::pair<py::object, py::object>> out;
    if (PyUnicode_Check(obj.ptr()) || is_bytes_like(obj) || PyBool_Check(obj.ptr()) ||
        PyLong_Check(obj.ptr()) || PyFloat_Check(obj.ptr())) {
        throw py::type_error(std::string(what) + ": cannot encode objects that are not 2-tuples");
    }
    py::object items = py::reinterpret_borrow<py::object>(obj);
    if (py::hasattr(obj, "items")) items = obj.attr("items")();
    py::iterator it;
    try {
        it = py::iter(items);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        throw py::type_error(std::string(what) + " must be a mapping or a sequence of pairs, not " +
                             type_name(obj));
    }
    for (py::handle item : it) {
        if (!PySequence_Check(item.ptr()) || PyUnicode_Check(item.ptr()) || is_bytes_like(item) ||
            PySequence_Size(item.ptr()) != 2) {
            // Clears the error PySequence_Size leaves behind for an unsized item before raising
            // the TypeError.
            PyErr_Clear();
            throw py::type_error(std::string(what) + ": cannot encode objects that are not 2-tuples");
        }
        auto pair = py::reinterpret_borrow<py::sequence>(item);
        out.emplace_back(py::object(pair[0]), py::object(pair[1]));
    }
    return out;
}

// requests' _encode_params: None values dropped, iterable values expanded.
Pairs form_pairs(py::handle obj, const char* what) {
    // Iterable values are expanded and None skipped: {"a":[1,None,2],"b":None} gives a=1 and a=2,
    // and drops b; str and bytes are not expanded, but a dict value yields its keys.
    Pairs out;
    for (auto& [k, v] : key_values(obj, what)) {
        std::string key = form_part(k);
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

// None gives 0, which elsewhere stands for no limit; bool is refused although it is an int, and
// NaN fails the d > 0 test, as 0, negatives and infinity do.
double timeout_part(py::handle v, const char* which) {
    if (v.is_none()) return 0;
    if (PyBool_Check(v.ptr()) || !(PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()))) {
        throw py::type_error(std::string("Timeout value ") + which + " was " +
                             core::str_of(py::repr(v)) + ", but it must be an int, float or None.");
    }
    double d = v.cast<double>();
    if (!(d > 0) || std::isinf(d)) {
        throw py::value_error(std::string("Attempted to set ") + which + " timeout to " +
                              core::str_of(py::repr(v)) +
                              ", but the timeout cannot be set to a value less than or equal to 0.");
    }
    return d;
}

// An empty string means no proxy, the same as None.
std::optional<std::string> proxy_value(py::handle v) {
    if (v.is_none()) return std::nullopt;
    if (!PyUnicode_Check(v.ptr())) throw py::type_error("a proxy must be a str or None, not " + type_name(v));
    std::string s = core::utf8_strict(v);
    if (s.empty()) return std::nullopt;
    return s;
}

// The charset parameter of a Content-Type value, without quotes; "" if none.
std::string charset_of(const std::string& content_type) {
    size_t pos = 0;
    while ((pos = content_type.find(';', pos)) != std::string::npos) {
        ++pos;
        size_t end = content_type.find(';', pos);
        std::string param = content_type.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        auto eq = param.find('=');
        if (eq == std::string::npos) continue;
        std::string key = param.substr(0, eq), value = param.substr(eq + 1);
        auto trim = [](std::string s, const char* chars) {
            auto b = s.find_first_not_of(chars);
            if (b == std::string::npos) return std::string();
            return s.substr(b, s.find_last_not_of(chars) - b + 1);
        };
        if (ascii_lower(trim(key, " \t")) == "charset") return trim(trim(value, " \t"), "\"'");
    }
    return {};
}

}  // namespace

// A str or bytes is taken as an already-encoded query; anything else is form-encoded; the result
// is later appended to the URL's own query.
std::string params_from(py::handle params) {
    if (params.is_none()) return {};
    if (PyUnicode_Check(params.ptr())) return core::utf8_strict(params);
    if (PyBytes_Check(params.ptr())) return bytes_of(params);
    return form_encode(form_pairs(params, "params"));
}

std::string url_from(py::handle url) {
    if (PyUnicode_Check(url.ptr())) return core::utf8_strict(url);
    // Bytes are decoded as strict UTF-8, so invalid bytes raise UnicodeDecodeError to the caller.
    if (PyBytes_Check(url.ptr())) return core::utf8_strict(py::reinterpret_steal<py::object>(
        [&] {
            PyObject* s = PyUnicode_FromEncodedObject(url.ptr(), "utf-8", "strict");
            if (!s) throw py::error_already_set();
            return s;
        }()));
    throw py::type_error("url must be str or bytes, not " + type_name(url));
}

// One value sets both connect and read; a pair sets them separately, so (3, None) gives connect 3
// and read 0; total is left unchanged.
Timeout timeout_from(py::handle t) {
    Timeout out;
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

// Any object with get() passes the check, but only __contains__ and __getitem__ are used.
ProxyMap proxies_from(py::handle p) {
    ProxyMap out;
    if (p.is_none()) return out;
    if (!PyDict_Check(p.ptr()) && !py::hasattr(p, "get")) {
        throw py::type_error("proxies must be a mapping, not " + type_name(p));
    }
    auto pick = [&](const char* scheme) -> std::optional<std::string> {
        // requests' order: the scheme's own key, then "all"
        for (const char* key : {scheme, "all"}) {
            // A present key ends the search even when its value is None or "", so {"http": None,
            // "all": "p"} gives no http proxy.
            if (p.attr("__contains__")(key).cast<bool>()) return proxy_value(p.attr("__getitem__")(key));
        }
        return std::nullopt;
    };
    out.http = pick("http");
    out.https = pick("https");
    return out;
}

// A None value records the name in removed_headers and erases earlier entries of that name
// case-insensitively; a later value of the name is added again after that, and other duplicates
// keep their order.
void add_headers(Request& r, py::handle headers) {
    if (headers.is_none()) return;
    for (auto& [k, v] : key_values(headers, "headers")) {
        std::string name = header_text(k, k, true);
        if (v.is_none()) {
            r.removed_headers.push_back(name);
            // a later removal also drops an earlier value of the same name
            const std::string lower = ascii_lower(name);
            r.headers.erase(std::remove_if(r.headers.begin(), r.headers.end(),
                                           [&](const auto& h) { return ascii_lower(h.first) == lower; }),
                            r.headers.end());
            continue;
        }
        r.headers.emplace_back(name, header_text(v, k, false));
    }
}

void add_cookies(Request& r, py::handle cookies) {
    if (cookies.is_none()) return;
    for (auto& [k, v] : key_values(cookies, "cookies")) {
        // Keys and values that are not str or bytes go through str() first; a None value is kept
        // as an empty optional.
        std::string name = header_text(PyUnicode_Check(k.ptr()) || PyBytes_Check(k.ptr()) ? k : py::str(k), k, true);
        std::optional<std::string> value;
        if (!v.is_none()) value = header_text(PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) ? v : py::str(v), k, false);
        // a later cookie of the same name replaces the earlier value in place
        bool replaced = false;
        // Matching is case-sensitive, and every earlier entry of the name is overwritten where it
        // stands.
        for (auto& c : r.cookies) {
            if (c.first == name) {
                c.second = value;
                replaced = true;
            }
        }
        if (!replaced) r.cookies.emplace_back(name, value);
    }
}

void set_body(Request& r, py::handle data, py::handle json) {
    // Falsy data such as "", b"" or {} counts as none, so json is used; data that is given wins
    // over json, and a failing __bool__ is re-raised.
    const bool has_data = !data.is_none() && PyObject_IsTrue(data.ptr()) == 1;
    if (PyErr_Occurred()) throw py::error_already_set();
    if (has_data) {
        if (PyUnicode_Check(data.ptr())) {
            r.raw = core::utf8_strict(data);
        } else if (is_bytes_like(data)) {
            r.raw = bytes_like(data);
        } else {
            r.form = form_pairs(data, "data");
        }
        return;
    }
    if (!json.is_none()) {
        // allow_nan=False makes json.dumps raise ValueError for NaN or infinity rather than emit
        // invalid JSON.
        r.json = core::utf8_strict(core::interp::json_dumps_fn(json, py::arg("allow_nan") = false));
    }
}

// None means verify; a str both keeps verification on and names the CA bundle; any other type is
// refused.
bool verify_from(py::handle v, std::string& ca_file) {
    if (v.is_none()) return true;
    if (PyBool_Check(v.ptr())) return v.ptr() == Py_True;
    if (PyUnicode_Check(v.ptr())) {
        ca_file = core::utf8(v);
        return true;
    }
    throw py::type_error("verify must be a bool or the path of a CA bundle, not " + type_name(v));
}

py::str response_text(const Response& r, const std::optional<std::string>& encoding) {
    const auto size = static_cast<Py_ssize_t>(r.body.size());
    if (encoding) {
        // The declared name goes to the interpreter only once linear_codec has mapped it to one of
        // its listed modules; bad bytes become U+FFFD under "replace" in either branch.
        if (auto codec = linear_codec(*encoding)) {
            PyObject* s = PyUnicode_Decode(r.body.data(), size, codec->c_str(), "replace");
            if (!s) throw py::error_already_set();
            return py::reinterpret_steal<py::str>(s);
        }
    }
    // No charset, an unknown one, or one whose decoder could take more than
    // linear time: UTF-8, as requests falls back.
    PyObject* s = PyUnicode_DecodeUTF8(r.body.data(), size, "replace");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

std::optional<std::string> declared_charset(const Response& r) {
    std::string cs = charset_of(r.header("Content-Type"));
    // A charset parameter that is present but empty, as in charset="", also counts as none.
    if (cs.empty()) return std::nullopt;
    return cs;
}

std::string header_key(py::handle key) {
    if (PyUnicode_Check(key.ptr())) return latin1_or_utf8(key);
    if (PyBytes_Check(key.ptr())) return bytes_of(key);
    // Keys other than str or bytes raise KeyError carrying the key's repr.
    throw py::key_error(py::repr(key).cast<std::string>());
}

Request request_from(py::handle method, py::handle url, py::handle params, py::handle data, py::handle headers,
                     py::handle cookies, py::handle json, py::handle proxies, py::handle timeout, py::handle verify,
                     py::handle allow_redirects) {
    // The fields are filled in order, so an error in an earlier argument is raised before later
    // ones are looked at.
    Request r;
    if (PyUnicode_Check(method.ptr())) {
        r.method = core::utf8_strict(method);
    } else if (PyBytes_Check(method.ptr())) {
        r.method = bytes_of(method);
    } else {
        throw py::type_error("method must be str or bytes, not " + type_name(method));
    }
    r.url = url_from(url);
    r.params = params_from(params);
    add_headers(r, headers);
    add_cookies(r, cookies);
    set_body(r, data, json);
    r.proxies = proxies_from(proxies);
    r.timeout = timeout_from(timeout);
    r.verify = verify_from(verify, r.ca_file);
    // allow_redirects goes by Python truthiness; a __bool__ that raises is passed on.
    int follow = PyObject_IsTrue(allow_redirects.ptr());
    if (follow < 0) throw py::error_already_set();
    r.allow_redirects = follow == 1;
    return r;
}

}  // namespace orv::core::http
