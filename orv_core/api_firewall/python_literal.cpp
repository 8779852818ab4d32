/*
 * Writes a text as a Python string literal made only of printable ASCII.
 */
#include "orv_core/api_firewall/python_literal.hpp"

#include <cstdio>

#include "orv_core/core/text/text.hpp"

namespace orv::api_firewall {

std::string python_literal(std::string_view text, char quote) {
    std::string out(1, quote);
    char buf[16];
    for (char32_t c : core::to_u32(text)) {
        if (c == static_cast<char32_t>(quote) || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            const char* form = c < 0x100 ? "\\x%02x" : c < 0x10000 ? "\\u%04x" : "\\U%08x";
            std::snprintf(buf, sizeof buf, form, static_cast<unsigned>(c));
            out += buf;
        }
    }
    out.push_back(quote);
    return out;
}

}  // namespace orv::api_firewall
