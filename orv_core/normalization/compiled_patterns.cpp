/*
 * Compiles every normalization pattern once and hands out the same read-only set to all callers.
 * Each single pattern becomes a Regex member constructed in place from its table entry. Each
 * zone's white-list table becomes a vector of owned Regex objects, kept in table order.
 * compiled_patterns() holds one function-local static, so compilation happens on its first call
 * and is not repeated. white_list maps a zone name to one of those vectors.
 */
#include "orv_core/normalization/compiled_patterns.hpp"

#include "orv_core/normalization/patterns.hpp"

namespace orv::normalization {

namespace {

template <size_t N>
RegexList make_list(const std::array<patterns::Pattern, N>& ps) {
    RegexList out;
    // Each Regex lives on the heap so that only the unique_ptr moves when the vector grows; the
    // list keeps the table's order.
    for (const auto& p : ps) out.push_back(std::make_unique<core::Regex>(p.text, p.flags));
    return out;
}

}  // namespace

// Regex is not movable: each member is built in place from its pattern.
#define ORV_PATTERN(member, constant) member(constant.text, constant.flags)

CompiledPatterns::CompiledPatterns()
    : ORV_PATTERN(overlong, patterns::kOverlong),
      ORV_PATTERN(space_run, patterns::kSpaceRun),
      ORV_PATTERN(data_uri_trigger, patterns::kDataUriTrigger),
      ORV_PATTERN(data_uri, patterns::kDataUri),
      ORV_PATTERN(data_uri_payload, patterns::kDataUriPayload),
      ORV_PATTERN(b64_call_trigger, patterns::kB64CallTrigger),
      ORV_PATTERN(b64_call, patterns::kB64Call),
      ORV_PATTERN(b64_call_payload, patterns::kB64CallPayload),
      ORV_PATTERN(percent_u, patterns::kPercentU),
      ORV_PATTERN(code_point, patterns::kCodePoint),
      ORV_PATTERN(cyrillic, patterns::kCyrillic),
      ORV_PATTERN(backslash_run, patterns::kBackslashRun),
      ORV_PATTERN(escape_letter, patterns::kEscapeLetter),
      ORV_PATTERN(blank_item, patterns::kBlankItem),
      ORV_PATTERN(boundary, patterns::kBoundary),
      ORV_PATTERN(crlf_piece, patterns::kCrLfPiece),
      wl_uri(make_list(patterns::kWlUri)),
      wl_args(make_list(patterns::kWlArgs)),
      wl_body(make_list(patterns::kWlBody)),
      wl_referer(make_list(patterns::kWlReferer)),
      wl_cookie(make_list(patterns::kWlCookie)),
      wl_other_headers(make_list(patterns::kWlOtherHeaders)) {}

#undef ORV_PATTERN

const RegexList* CompiledPatterns::white_list(std::string_view z) const {
    // The comparison is exact and case-sensitive, so "URI" or "url" gets nullptr like any other
    // unlisted zone.
    if (z == "uri") return &wl_uri;
    if (z == "args") return &wl_args;
    if (z == "body") return &wl_body;
    if (z == "referer") return &wl_referer;
    if (z == "cookie") return &wl_cookie;
    if (z == "other_headers") return &wl_other_headers;
    return nullptr;
}

const CompiledPatterns& compiled_patterns() {
    // A function-local static is initialized on the first call only, so that caller pays for
    // compiling every pattern.
    static const CompiledPatterns p;
    return p;
}

}  // namespace orv::normalization
