/*
 * Finds the multipart boundary in header text and splits a body on it. is_boundary returns a
 * boundary only when the header pattern matches exactly once. Two or more matches give the empty
 * text and are logged only if they differ. get_boundary_data first removes the closing delimiters,
 * then splits on the opening one, drops pieces that are only CR LF, and keeps the stripped
 * non-empty parts.
 */
#include "orv_core/normalization/multipart.hpp"

#include <set>

#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/regex/regex.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/state/message_rate.hpp"
#include "orv_core/core/text/text.hpp"
#include "orv_core/normalization/compiled_patterns.hpp"

namespace orv::normalization {

std::string is_boundary(py::handle headers, py::handle log) {
    // Any value that is not text is logged with the regex-style message and names no boundary.
    if (PyUnicode_Check(headers.ptr())) return is_boundary(core::utf8(headers), log);
    core::log_client_failure(log, "error", "parsing",
                             "An error occurred while processing boundary in headers ({}): {}",
                             {core::shown_value(headers), core::py_errors::not_a_pattern_subject(headers)});
    return "";
}

std::string is_boundary(std::string_view headers, py::handle log) {
    std::string boundary;
    try {
        std::vector<std::string> values;
        for (const auto& m : compiled_patterns().boundary.finditer(headers)) values.emplace_back(m.group(headers, 1));
        if (values.size() == 1) {
            const std::string& b = values[0];
            // All leading and trailing quotes are removed: "\"abc\"" gives abc, and "\"\"" gives
            // the empty text.
            if (!b.empty() && b.front() == '"' && b.back() == '"') {
                size_t first = b.find_first_not_of('"');
                boundary = first == std::string::npos ? std::string() : b.substr(first, b.find_last_not_of('"') - first + 1);
            } else {
                boundary = b;
            }
        } else if (values.size() > 1) {
            std::set<std::string> distinct(values.begin(), values.end());
            if (distinct.size() > 1)
                core::log_client_failure(log, "error", "parsing",
                                         "An error occurred while processing boundary in headers ({}): multiple "
                                         "occurrence ({} times)",
                                         {core::shortened(headers), std::to_string(values.size())});
        }
    } catch (const std::exception& e) {
        core::log_client_failure(log, "error", "parsing",
                                 "An error occurred while processing boundary in headers ({}): {}",
                                 {core::shortened(headers), core::error_text(e)});
    }
    return boundary;
}

std::variant<std::vector<std::string>, std::string> get_boundary_data(std::string_view data,
                                                                      std::string_view boundary) {
    // With no boundary the data is returned whole, as text rather than as a list of parts.
    if (boundary.empty()) return std::string(data);
    const std::string delim = "--" + std::string(boundary);
    // Removing "--b--" first keeps the later split on "--b" from leaving "--" remnants in the
    // pieces.
    const std::string text = core::replace_all(data, delim + "--", "");
    std::vector<std::string> boundary_data;
    for (const std::string& piece : core::split_on(text, delim)) {
        if (compiled_patterns().crlf_piece.match(piece)) continue;
        boundary_data.push_back(core::strip_ws(piece));
    }
    // Falls back to the text only when every piece was a bare CR LF.
    if (boundary_data.empty()) return text;
    std::vector<std::string> parts;
    // Pieces that strip to nothing are dropped here, so the list can end up empty while the text
    // fallback is not used.
    for (std::string& p : boundary_data)
        if (!p.empty()) parts.push_back(std::move(p));
    return parts;
}

}  // namespace orv::normalization
