// The replacement templates of re.sub, parsed once per call.
#include <algorithm>
#include <stdexcept>

#include "orv_core/core/regex/parts.hpp"
#include "orv_core/core/text/text.hpp"

namespace orv::core::regex_detail {

// Walks repl once, left to right, and returns its parts in order: runs of literal text with group
// -1, and group references with empty text and the group's number. Escapes are resolved here, so a
// caller only has to join the literals with the text of the numbered captures.
std::vector<TemplatePart> parse_template(std::string_view repl, uint32_t captures,
                                         const std::function<int(const std::string&)>& group_number) {
    std::vector<TemplatePart> parts;
    std::string lit;
    // Empty runs are never pushed, so two adjacent references get no literal between them; clear()
    // puts the moved-from string back into a known empty state.
    auto flush = [&] {
        if (!lit.empty()) parts.push_back({std::move(lit), -1});
        lit.clear();
    };
    // Numbers run from 0, the whole match, up to captures inclusive. The pending literal is
    // flushed first so that the parts keep the template's order.
    auto group = [&](long n) {
        if (n < 0 || n > static_cast<long>(captures)) throw std::invalid_argument("invalid group reference " + std::to_string(n));
        flush();
        parts.push_back({"", static_cast<int>(n)});
    };
    for (size_t i = 0; i < repl.size(); ++i) {
        char c = repl[i];
        if (c != '\\') {
            lit += c;
            continue;
        }
        if (i + 1 >= repl.size()) throw std::invalid_argument("bad escape (end of pattern)");
        char d = repl[++i];
        auto is_oct = [](char x) { return x >= '0' && x <= '7'; };
        auto is_dig = [](char x) { return x >= '0' && x <= '9'; };
        switch (d) {
            case 'a': lit += '\a'; continue;
            case 'b': lit += '\b'; continue;
            case 'f': lit += '\f'; continue;
            case 'n': lit += '\n'; continue;
            case 'r': lit += '\r'; continue;
            case 't': lit += '\t'; continue;
            case 'v': lit += '\v'; continue;
            case '\\': lit += '\\'; continue;
            case 'g': {
                // The name runs to the first ">", and i then jumps to it so that the loop's
                // increment steps past it: "\g<10>0" gives group 10 followed by a literal "0",
                // which "\100" cannot, as that reads as octal. Digit-only names are numbers, and
                // std::stol throws std::out_of_range on one too long for long. Other names go
                // through group_number, where a negative answer means unknown.
                if (i + 1 >= repl.size() || repl[i + 1] != '<') throw std::invalid_argument("missing <");
                size_t close = repl.find('>', i + 2);
                if (close == std::string_view::npos) throw std::invalid_argument("missing >, unterminated name");
                std::string name(repl.substr(i + 2, close - i - 2));
                if (name.empty()) throw std::invalid_argument("missing group name");
                long n = -1;
                if (std::all_of(name.begin(), name.end(), [&](char x) { return is_dig(x); })) {
                    n = std::stol(name);
                } else {
                    int r = group_number(name);
                    if (r < 0) throw std::invalid_argument("unknown group name '" + name + "'");
                    n = r;
                }
                group(n);
                i = close;
                continue;
            }
            default: break;
        }
        // \0 takes at most two more octal digits: "\012" is code point 10, "\0" alone is 0, and
        // "\0129" is 10 followed by "9".
        if (d == '0') {
            int v = 0;
            for (int k = 0; k < 2 && i + 1 < repl.size() && is_oct(repl[i + 1]); ++k) v = v * 8 + (repl[++i] - '0');
            append_utf8(lit, static_cast<char32_t>(v));
            continue;
        }
        // Three octal digits make one character up to 0o377, so "\101" is "A" and "\400" is
        // refused. Otherwise two digits name a group ("\18" is group 18, since 8 is not octal),
        // and one digit does when no digit follows.
        if (is_dig(d)) {
            if (i + 1 < repl.size() && is_dig(repl[i + 1])) {
                char d2 = repl[i + 1];
                if (is_oct(d) && is_oct(d2) && i + 2 < repl.size() && is_oct(repl[i + 2])) {
                    int v = (d - '0') * 64 + (d2 - '0') * 8 + (repl[i + 2] - '0');
                    if (v > 0377) throw std::invalid_argument("octal escape value outside of range 0-0o377");
                    append_utf8(lit, static_cast<char32_t>(v));
                    i += 2;
                    continue;
                }
                group((d - '0') * 10 + (d2 - '0'));
                ++i;
                continue;
            }
            group(d - '0');
            continue;
        }
        // Unknown ASCII letters are errors; any other escaped character, such as "\&", stays in
        // the text with its backslash.
        if ((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z'))
            throw std::invalid_argument(std::string("bad escape \\") + d);
        lit += '\\';
        lit += d;
    }
    flush();
    return parts;
}

}  // namespace orv::core::regex_detail
