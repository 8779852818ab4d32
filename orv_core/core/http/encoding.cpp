// The URL and form encoding of the HTTP client, as requests prepares them.
#include <algorithm>
#include <cctype>

#include "orv_core/core/http/session.hpp"
#include "orv_core/core/text/text.hpp"
#include "orv_core/core/text/url.hpp"

namespace orv::core::http {

namespace {

using url::append_escape;
using url::mask_user_info;
using url::encode_invalid;
using url::is_unreserved;
using url::path_char;
using url::query_char;
using url::unquote_unreserved;
using url::userinfo_char;

// The path after the authority, rooted: one that does not begin with "/"
// (after an authority that ended at a backslash) gets one, as requests puts
// it back, so that it can never continue the host or port.
std::string rooted_path(const std::string& path) {
    // Precondition: path is not empty, since front() is read unchecked; the only caller checks
    // that first.
    return url::remove_dot_segments(path.front() == '/' ? path : "/" + path);
}

bool is_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Builds a requests-style InvalidURL message, with any user info in the URL masked before it is
// shown.
Error invalid_url(std::string_view url, std::string_view why) {
    return Error(ErrorKind::InvalidURL,
                 "InvalidURL: Invalid URL '" + mask_user_info(url) + "': " + std::string(why));
}

}  // namespace

// Unreserved bytes are kept, a space becomes '+', and every other byte goes through append_escape;
// "a b&c" keeps a, b and c, turns the space into '+' and escapes '&'.
std::string quote_plus(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (is_unreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            append_escape(out, c);
        }
    }
    return out;
}

// Unlike quote_plus, a space is escaped unless it is listed in safe; the c != 0 test escapes a NUL
// byte even when safe happens to contain one.
std::string quote(std::string_view text, std::string_view safe) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (is_unreserved(c) || (c != 0 && safe.find(static_cast<char>(c)) != std::string_view::npos))
            out += static_cast<char>(c);
        else
            append_escape(out, c);
    }
    return out;
}

// Joins the pairs in order as key=value, separated by '&', with both sides quote_plus'd; {("a","1
// 2"),("b","")} gives "a=1+2&b=", and no pairs give "".
std::string form_encode(const Pairs& pairs) {
    std::string out;
    for (auto& [k, v] : pairs) {
        if (!out.empty()) out += '&';
        out += quote_plus(k);
        out += '=';
        out += quote_plus(v);
    }
    return out;
}

std::string prepare_url(std::string_view url_in, std::string_view params) {
    // leading white space goes, as str.lstrip() removes it
    std::u32string u = to_u32(url_in);
    size_t lead = 0;
    while (lead < u.size() && is_space(u[lead])) ++lead;
    const std::string url = lead ? to_utf8(std::u32string_view(u).substr(lead)) : std::string(url_in);

    const std::string lower = ascii_lower(url);
    if (url.find(':') != std::string::npos && lower.rfind("http", 0) != 0) {
        throw Error(ErrorKind::InvalidURL,
                    "InvalidSchema: No connection adapters were found for '" + mask_user_info(url) + "'");
    }
    // scheme ":" ["//" authority] path ["?" query] ["#" fragment]
    size_t pos = 0;
    std::string scheme;
    {
        size_t i = 0;
        if (!url.empty() && std::isalpha(static_cast<unsigned char>(url[0]))) {
            i = 1;
            while (i < url.size() && (is_alnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                                      url[i] == '-' || url[i] == '.'))
                ++i;
            if (i < url.size() && url[i] == ':') {
                scheme = ascii_lower(url.substr(0, i));
                pos = i + 1;
            }
        }
    }
    // Reached only when no ':' appears at all, as in "example.com/x", since a colon without an
    // http prefix was already refused.
    if (scheme.empty()) {
        throw Error(ErrorKind::InvalidURL, "MissingSchema: Invalid URL '" + mask_user_info(url) +
                                               "': No scheme supplied. Perhaps you meant https://" +
                                               mask_user_info(url) + "?");
    }
    std::string authority;
    bool has_authority = false;
    if (url.compare(pos, 2, "//") == 0) {
        has_authority = true;
        size_t end = url.find_first_of("\\/?#", pos + 2);
        if (end == std::string::npos) end = url.size();
        authority = url.substr(pos + 2, end - pos - 2);
        pos = end;
    }
    size_t qpos = url.find_first_of("?#", pos);
    std::string path = url.substr(pos, qpos == std::string::npos ? std::string::npos : qpos - pos);
    std::string query;
    if (qpos != std::string::npos && url[qpos] == '?') {
        size_t hash = url.find('#', qpos + 1);
        query = url.substr(qpos + 1, hash == std::string::npos ? std::string::npos : hash - qpos - 1);
    }
    std::string userinfo, hostport = authority;
    // The last '@' splits, so user info may itself contain '@': "u@x:p@h" gives the user info
    // "u@x:p" and the host "h".
    if (auto at = authority.rfind('@'); at != std::string::npos) {
        userinfo = authority.substr(0, at);
        hostport = authority.substr(at + 1);
    }
    std::string host = hostport, port;
    // A bracketed IPv6 host keeps its brackets; only ":port" or nothing may follow ']'.
    if (!hostport.empty() && hostport[0] == '[') {
        auto close = hostport.find(']');
        if (close == std::string::npos) {
            throw Error(ErrorKind::InvalidURL, "InvalidURL: Failed to parse: " + mask_user_info(url));
        }
        host = hostport.substr(0, close + 1);
        std::string rest = hostport.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                throw Error(ErrorKind::InvalidURL, "InvalidURL: Failed to parse: " + mask_user_info(url));
            port = rest.substr(1);
        }
    } else if (auto colon = hostport.find(':'); colon != std::string::npos) {
        host = hostport.substr(0, colon);
        port = hostport.substr(colon + 1);
    }
    if (!port.empty()) {
        // The length limit keeps stol from overflowing; "65536" and "8a" are refused, while "080"
        // passes and is kept as written; "h:" leaves the port empty, and no port is emitted.
        bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
                          return c >= '0' && c <= '9';
                      });
        if (!digits || std::stol(port) > 65535) {
            throw Error(ErrorKind::InvalidURL, "InvalidURL: Failed to parse: " + mask_user_info(url));
        }
    }
    if (!has_authority || host.empty()) throw invalid_url(url, "No host supplied");
    if (host[0] == '*' || host[0] == '.') {
        throw Error(ErrorKind::InvalidURL, "InvalidURL: URL has an invalid label.");
    }
    for (unsigned char c : host) {
        if (c <= 0x20 || c == 0x7f) {
            throw Error(ErrorKind::InvalidURL, "InvalidURL: Failed to parse: " + mask_user_info(url));
        }
    }
    if (scheme != "http" && scheme != "https") {
        throw Error(ErrorKind::InvalidURL,
                    "InvalidSchema: No connection adapters were found for '" + mask_user_info(url) + "'");
    }
    // ASCII host names are case-insensitive; others go to libcurl's IDNA
    host = ascii_lower(host);

    // The path is encoded before it is rooted; an empty path becomes "/".
    path = encode_invalid(path, path_char);
    if (!path.empty()) path = rooted_path(path);
    if (path.empty()) path = "/";
    query = encode_invalid(query, query_char);
    // Params follow any query already in the URL after '&', and the joined query is encoded again
    // so that the params' bytes are covered too.
    if (!params.empty()) query = query.empty() ? std::string(params) : query + "&" + std::string(params);
    query = encode_invalid(query, query_char);

    std::string out = scheme + "://";
    if (!userinfo.empty()) out += encode_invalid(userinfo, userinfo_char) + "@";
    out += host;
    if (!port.empty()) out += ":" + port;
    out += unquote_unreserved(path);
    if (!query.empty()) out += "?" + unquote_unreserved(query);
    return out;
}


}  // namespace orv::core::http
