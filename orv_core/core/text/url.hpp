#pragma once
// The pieces of URL handling that the HTTP client and the replayed request
// share: the character classes of RFC 3986, percent-encoding and -decoding,
// and the removal of dot segments. Bytes in, bytes out.
#include <string>
#include <string_view>
#include <vector>

#include "orv_core/core/text/text.hpp"

namespace orv::core::url {

bool is_hex(unsigned char c);
int hex_value(unsigned char c);  // of a hex digit
bool is_unreserved(unsigned char c);
bool is_sub_delim(unsigned char c);
// What a part may hold unescaped, as urllib3 defines it.
bool userinfo_char(unsigned char c);
bool path_char(unsigned char c);   // pchar and "/"
bool query_char(unsigned char c);  // pchar, "/" and "?"

// "%" at `i` followed by two hex digits.
bool valid_escape(std::string_view s, size_t i);
// "%XX" with upper-case hex digits.
void append_escape(std::string& out, unsigned char c);

// urllib3's encoding of invalid characters: when every "%" starts a valid
// escape the escapes are kept (upper-cased), otherwise every "%" is escaped
// too; each byte outside `allowed` becomes an escape.
std::string encode_invalid(std::string_view s, bool (*allowed)(unsigned char));

// Every byte outside `allowed` escaped, and a "%" that does not start a
// valid escape; valid escapes are kept as they are.
std::string encode_keeping_escapes(std::string_view s, bool (*allowed)(unsigned char));

// Escapes of unreserved characters decoded; other escapes kept.
std::string unquote_unreserved(std::string_view s);

// RFC 3986 5.2.4 on a path: "." segments dropped, ".." removes the segment
// before it and cannot climb above the root.
std::string remove_dot_segments(std::string_view path);

// The URL for messages and events: its user information (everything between
// "scheme://" and the last "@" before the host, a password holding "/", "?"
// or "#" included) shown as "***". The host ends that search at the query or
// fragment after the path, so an "@" there stays.
std::string mask_user_info(std::string_view url);
// The same for every URL in a text. A URL runs from its "scheme://" to the
// first character no URL can hold: white space, a control character, a
// quote, an angle bracket, or one of \ ^ ` { | } (never allowed by
// RFC 3986), so that an "@" in the text after a URL is no password of it.
// "\/" counts as "/", as JSON encoders that escape "/" write it, in the
// "://" as anywhere in the URL.
std::string mask_user_info_in_text(std::string_view text);
// Where mask_user_info_in_text puts "***": the user information of each URL
// that begins before `before`, in order. With `whole` false the text is the
// head of a longer one, and a URL that reaches its end without a query or
// fragment could hold its last "@" further on: its user information is taken
// to run to the head's end.
std::vector<Span> user_info_spans(std::string_view text, size_t before, bool whole);

// Every "%XX" escape decoded (a "%" without two hex digits stays).
std::string percent_decoded(std::string_view s);

// A configured URL of the service's own (the back end's base URL, a proxy)
// taken apart: its user information is everything between "scheme://" (or
// the start, without a scheme) and the last "@", whatever characters a
// password holds; the host and port follow up to the next "/", "?" or "#".
struct Credentials {
    std::string user_info;           // as written; empty: none
    std::string user, password;      // percent-decoded; split at the first ":"
    bool has_password = false;
};
struct SplitUrl {
    std::string address;  // scheme://host:port (the scheme as written, when given)
    Credentials credentials;
};
SplitUrl split_configured_url(std::string_view url);

}  // namespace orv::core::url
