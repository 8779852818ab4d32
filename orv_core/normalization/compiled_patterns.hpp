#pragma once
// The normalization patterns compiled once per process. The module's import
// compiles them, so that the analysis workers forked later inherit them
// compiled (JIT code included) instead of compiling them per request.
#include <memory>
#include <string_view>
#include <vector>

#include "orv_core/core/regex/regex.hpp"

namespace orv::normalization {

using RegexList = std::vector<std::unique_ptr<core::Regex>>;

struct CompiledPatterns {
    CompiledPatterns();

    core::Regex overlong, space_run;
    core::Regex data_uri_trigger, data_uri, data_uri_payload;
    core::Regex b64_call_trigger, b64_call, b64_call_payload;
    core::Regex percent_u, code_point, cyrillic, backslash_run, escape_letter, blank_item;
    core::Regex boundary, crlf_piece;
    RegexList wl_uri, wl_args, wl_body, wl_referer, wl_cookie, wl_other_headers;

    // The white-list patterns of zone `z`, in order; nullptr for a zone
    // without a list.
    const RegexList* white_list(std::string_view z) const;
};

const CompiledPatterns& compiled_patterns();

}  // namespace orv::normalization
