#pragma once
// The pieces of the request that the inspection client replays to the API
// firewall, built from the decoded zones of an analysis request (UTF-8).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orv_core/core/http/session.hpp"

namespace orv::openapi {

// Cookies as (name, value) in order; a cookie given without "=" has no value.
using CookieMap = std::vector<std::pair<std::string, std::optional<std::string>>>;
// Header name (compared exactly) -> value, in order.
using HeaderMap = std::vector<std::pair<std::string, std::string>>;

// "http://host:port/" + digest + uri + "?" + args. The zones are the
// client's text, so they are percent-encoded where they would otherwise end
// or change their part of the URL: the uri zone cannot add a query or
// fragment, and its "." and ".." segments are resolved within the zone, so
// that the request stays under the schema's digest; the args zone cannot add
// a fragment. Valid %XX escapes stay (those of unreserved characters are
// decoded, as the HTTP client would).
std::string replay_url(std::string_view host, int port, std::string_view digest, std::string_view uri,
                       std::string_view args);

// The cookie zone split at ";" into name=value pieces, in order; a name sent
// more than once is kept each time (the API firewall reads an array cookie
// parameter from every cookie of its name).
void add_cookies(std::string_view zone, CookieMap& cookies);

// The "name: value" lines of the other_headers zone; of a multipart request
// only the part before the first blank line.
void add_header_lines(std::string_view zone, HeaderMap& headers);

// Sets a header by its exact name: replaces the value in place or appends.
void set_header(HeaderMap& headers, std::string_view name, std::string value);

// The headers as they go on the wire. Names differing only in letter case
// are merged (the later value wins, at the first one's place); the headers
// that frame the request (Content-Length, Transfer-Encoding, Connection,
// Expect, Host) are left to the HTTP client; a non-empty cookie map becomes
// the Cookie header (a cookie without value as its bare name). Throws
// std::invalid_argument for an empty header name or a name or value (cookies
// included) holding CR, LF or NUL, which would break the request's framing.
core::http::Pairs wire_headers(const HeaderMap& headers, const CookieMap& cookies);

// True for a method that can stand in a request line (an HTTP token).
bool is_method_token(std::string_view method);

}  // namespace orv::openapi
