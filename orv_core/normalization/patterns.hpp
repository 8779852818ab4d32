#pragma once
// Every regular expression of request normalization, in the interpreter's
// syntax, with its flags. The code compiles each once through core::Regex;
// the table test runs them all against the interpreter's `re`.
#include <array>
#include <cstdint>
#include <string_view>

#include "orv_core/core/regex/regex.hpp"

namespace orv::normalization::patterns {

struct Pattern {
    std::string_view name;
    std::string_view text;  // what is compiled
    uint32_t flags;
    // The same expression as the interpreter's code would write it, where
    // `text` is an equivalent rewrite that avoids backtracking (empty: same).
    std::string_view reference = {};
};

using core::kIgnoreCase;
using core::kLinearTime;

// URL decoding: the overlong two-byte forms of U+0020..U+002F.
inline constexpr Pattern kOverlong{"overlong", R"(%c0%a([0-9a-f]))", kIgnoreCase};

// White-space runs (JSON values, items, model input).
inline constexpr Pattern kSpaceRun{"space_run", R"(\s+)", 0};

// Data URIs of type text/html in base64, and their payload.
inline constexpr Pattern kDataUriTrigger{"data_uri_trigger", R"(data[\s+]*:)", kIgnoreCase};
inline constexpr Pattern kDataUri{
    "data_uri",
    R"(data[\s\+]*:[\s\+]*t[\s\+]*e[\s\+]*x[\s\+]*t[\s\+]*\/[\s\+]*h[\s\+]*t[\s\+]*m[\s\+]*l[\s\+]*;[\s\+]*base64[\s\+]*,[\s]*[\w\+\-\/]+=*)",
    kIgnoreCase};
inline constexpr Pattern kDataUriPayload{"data_uri_payload", R"(data[\s+]*:.*base64[\s+]*,\s*([\w+\-/]+=*))",
                                         kIgnoreCase};

// Calls of base64_decode with a quoted literal, and their payload. The call
// pattern is written with possessive runs: a quote can only end the payload
// where the greedy runs end, so the matches are the same, but a long run of
// "+" without a closing quote no longer makes the search quadratic.
inline constexpr Pattern kB64CallTrigger{"b64_call_trigger", R"(base64_decode[\s+]*\()", kIgnoreCase};
inline constexpr Pattern kB64Call{
    "b64_call", R"(base64_decode[\s\+]*+\([\s\+]*+[\"\'][\w\+\-\/]++=*+[\s\+]*+[\"\']\))", kIgnoreCase,
    R"(base64_decode[\s\+]*\([\s\+]*[\"\'][\w\+\-\/]+=*[\s\+]*[\"\']\))"};
inline constexpr Pattern kB64CallPayload{
    "b64_call_payload", R"(base64_decode[\s+]*\([\s+]*[\"\']([\w+\-/]+=*)[\s+]*[\"\']\))", kIgnoreCase};

// Escape forms turned into backslash escapes, and the backslash clean-up.
inline constexpr Pattern kPercentU{"percent_u", R"(%(u[\dabcdef]{4}))", kIgnoreCase};
inline constexpr Pattern kCodePoint{"code_point", R"(u\+0000([\dabcdef]{4}))", kIgnoreCase};
inline constexpr Pattern kCyrillic{"cyrillic", R"([\u0400-\u04FF])", 0};
inline constexpr Pattern kBackslashRun{"backslash_run", R"(\\+)", 0};
inline constexpr Pattern kEscapeLetter{"escape_letter", R"((\\[AbBdDfnrsStvWzZ]))", 0};

// An item that is empty, blank or exactly "-".
inline constexpr Pattern kBlankItem{"blank_item", R"(^(\s*|-)$)", kIgnoreCase};

// Multipart boundary in the header lines; a piece that is only a line break.
inline constexpr Pattern kBoundary{
    "boundary", R"(content-type:\s*multipart/form-data\s*;\s*boundary\s*=\s*(\S{1,70}))", kIgnoreCase};
inline constexpr Pattern kCrLfPiece{"crlf_piece", R"(^\r\n$)", 0};

// The white list, per zone, in order. Matched anchored at the start with the
// linear matcher: some of them share a run of digits among several
// repetitions, which a backtracking matcher pays for exponentially.
inline constexpr uint32_t kWl = kIgnoreCase | kLinearTime;
inline constexpr std::array<Pattern, 3> kWlUri{{
    {"wl_uri_1", R"(^/\.well-known/acme-challenge/[\w\-]+/*$)", kWl},
    {"wl_uri_2",
     R"(^/[\w\-/]+\.(gif|png|jpg|jpeg|svg|webp|(min\.)?css|js(on)?|pdf|xml|mp\d|m4s|avi|flv|php|html|ttf|eot|woff)$)",
     kWl},
    {"wl_uri_3", R"(^/[\w\-/]+$)", kWl},
}};
inline constexpr std::array<Pattern, 4> kWlArgs{{
    {"wl_args_1", R"(^([\w\-\[\]]{1,50}=)?[\w\-.=]{,500}$)", kWl},
    {"wl_args_2", R"(^https?://([\w\-]+\.)+[\w\-]+(/[\w\-]*)*(\?[&\w\-=]*)*$)", kWl},
    {"wl_args_3", R"(^[\w\[\]\-]{1,50}=[\w\-.]{1,30}@[\w\-.]{1,30}$)", kWl},
    {"wl_args_4", R"(^fb\w+=(\w+|(\w+-)+\w+)$)", kWl},
}};
inline constexpr std::array<Pattern, 4> kWlBody{{
    {"wl_body_1", R"(^([\w\-\[\]]{1,50}=)?[\w\-.=]{,500}$)", kWl},
    {"wl_body_2", R"(^[\w\[\]\-]{1,50}=[+]?\d+[\s+\-]*(\([\d+]+\))?([\s+\-]*\d+[\s+\-]*){1,3}$)", kWl},
    {"wl_body_3", R"(^[\w\[\]\-]{1,50}=[\w\-.]{1,30}@[\w\-.]{1,30}$)", kWl},
    {"wl_body_4", R"(^content-disposition:\s+[\w\-]+;\s+name=\"[\w\-]+\" [\w\-@.]+$)", kWl},
}};
inline constexpr std::array<Pattern, 2> kWlReferer{{
    {"wl_referer_1", R"(^https?://[\w\-.]+/\.well-known/acme-challenge/[\w\-]+/*$)", kWl},
    {"wl_referer_2", R"(^https?://([\w\-]+\.)+\w+(/[\w\-]+)*/?$)", kWl},
}};
inline constexpr std::array<Pattern, 5> kWlCookie{{
    {"wl_cookie_1", R"(^[\w\-\[\]]{1,50}=[\w\-.=]{,500}$)", kWl},
    {"wl_cookie_2", R"(^bitrix_sm_\w+=(\w+\.)*\w+(@[\w\-]+\.\w+)?$)", kWl},
    {"wl_cookie_3", R"(^__utm\w*=[\w\-.=|()/\s]{,200}$)", kWl},
    {"wl_cookie_4", R"(^ymex=\d+\.\w+\.\d+#\d+\.\w+\.\d+$)", kWl},
    {"wl_cookie_5", R"(^tmr_\w+=\d+\|\d+$)", kWl},
}};
inline constexpr std::array<Pattern, 12> kWlOtherHeaders{{
    {"wl_headers_1", R"(^[\w\-\[\]]{1,50}:\s*[\w\-.=]{,500}$)", kWl},
    {"wl_headers_2", R"(^if-modified-since:\s*\w+,\s*\d+\s*\w+\s*\d+\s*\d+:\s*\d+:\s*\d+\s*\w+$)", kWl},
    {"wl_headers_3", R"(^from:\s*\w+\(at\)\w+\.\w+$)", kWl},
    {"wl_headers_4", R"(^content-type:\s*multipart/form-data;\s*boundary=[\w\-]+$)", kWl},
    {"wl_headers_5", R"(^content-disposition:\s*form-data;\s*name=\"[\w\-\[\]]+\"(;\s*filename=\"[\w\-\[\]().]+\")?$)",
     kWl},
    {"wl_headers_6", R"(^from:\s*\w+@(\w+\.)+\w+$)", kWl},
    {"wl_headers_7", R"(^origin:\s*https?:\s*//([\w\-]+\.)+\w+$)", kWl},
    {"wl_headers_8", R"(^if-range:\s*\"\w+-\w+\"$)", kWl},
    {"wl_headers_9", R"(^x-real-ip:\s*\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)", kWl},
    {"wl_headers_10", R"(^x-forwarded-for:\s*\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)", kWl},
    {"wl_headers_11", R"(^y-browser-experiments:\s*(\d+[,;])+\d*$)", kWl},
    {"wl_headers_12", R"(^if-none-match:\s*\"\w{,50}\"$)", kWl},
}};

}  // namespace orv::normalization::patterns
