#pragma once
// The interpreter's request arguments turned into an http::Request, with the
// rules of the requests library the service was written against. Used by the
// Python Session and by C++ routines that receive the service's maps (header
// map, proxy map, cookie map) as Python objects. Call with the GIL held.
// Wrong types raise TypeError, bad values ValueError, headers that would break
// the request http::Error(InvalidHeader).
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "orv_core/core/http/session.hpp"

namespace orv::core::http {

namespace py = pybind11;

// The bytes of a bytes object.
std::string bytes_of(py::handle b);
// A header name given as str (Latin-1 when it fits, otherwise UTF-8) or
// bytes; anything else raises KeyError.
std::string header_key(py::handle key);
// Bytes read as Latin-1, as header fields are shown.
py::str latin1(const std::string& s);

// The whole request of Session.request's arguments.
Request request_from(py::handle method, py::handle url, py::handle params, py::handle data, py::handle headers,
                     py::handle cookies, py::handle json, py::handle proxies, py::handle timeout, py::handle verify,
                     py::handle allow_redirects);

// str (strict UTF-8) or bytes.
std::string url_from(py::handle url);
// None; a mapping or pairs (urlencoded, None values dropped, lists
// expanded); or str/bytes used as they are.
std::string params_from(py::handle params);
// None, a mapping or pairs: values str or bytes (a text that does not fit
// Latin-1 goes as UTF-8); a None value removes the default header of that name.
void add_headers(Request& r, py::handle headers);
// None, a mapping or pairs: name -> value (None: the bare name; other values
// through str()). A later name replaces an earlier one in place.
void add_cookies(Request& r, py::handle cookies);
// data: a mapping or pairs -> form; str (UTF-8) or bytes-like -> raw. When
// data is empty or None, json (any JSON value) -> JSON text, NaN refused.
void set_body(Request& r, py::handle data, py::handle json);
// None or {}: direct. {"http": url|None, "https": url|None}; "all" serves a
// scheme without its own key; an empty text means direct.
ProxyMap proxies_from(py::handle proxies);
// None, a number > 0 (both), or (connect, read) with None for no limit.
Timeout timeout_from(py::handle timeout);
// None/True/False, or the path of a CA bundle (stored in ca_file; verifies).
bool verify_from(py::handle verify, std::string& ca_file);

// The charset the answer's Content-Type declares, if any.
std::optional<std::string> declared_charset(const Response& r);
// The answer's text as requests decodes it: with `encoding` when its decoder
// runs in linear time (UTF-8, ASCII, ISO-8859-*, the Windows code pages,
// UTF-16, UTF-32), else (none, an unknown one, any other) as UTF-8;
// undecodable bytes become U+FFFD.
py::str response_text(const Response& r, const std::optional<std::string>& encoding);
inline py::str response_text(const Response& r) { return response_text(r, declared_charset(r)); }

}  // namespace orv::core::http
