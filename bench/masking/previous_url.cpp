#include <optional>

#include "previous_masking.hpp"

using namespace orv::core;

namespace previous {

namespace {

// The URL rule as it was ("\/" ended a URL).
std::optional<Span> user_info_span(std::string_view url, bool open) {
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    const size_t start = sep + 3;
    const size_t path = url.find('/', start);
    const size_t query = path == std::string_view::npos ? path : url.find_first_of("?#", path);
    if (open && query == std::string_view::npos) return Span{start, url.size()};
    const size_t at = url.substr(0, query).rfind('@');
    if (at == std::string_view::npos || at < start) return std::nullopt;
    return Span{start, at};
}

bool ends_url(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_space(c)) return true;
    switch (c) {
        case '"': case '\'': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
            return true;
        default:
            return false;
    }
}

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

}  // namespace

std::vector<Span> user_info_spans(std::string_view text, size_t before, bool whole) {
    std::vector<Span> spans;
    size_t done = 0;
    size_t sep = text.find("://");
    while (sep != std::string_view::npos) {
        size_t begin = sep;
        while (begin > done && is_scheme_char(text[begin - 1])) --begin;
        if (begin >= before) break;
        size_t end = sep + 3;
        if (begin < sep) {
            while (end < text.size()) {
                const Utf8Char c = utf8_char_at(text, end);
                if (ends_url(c.cp)) break;
                end += c.size;
            }
            const bool open = !whole && end == text.size();
            if (auto span = user_info_span(text.substr(begin, end - begin), open))
                spans.push_back({begin + span->begin, begin + span->end});
            done = end;
        }
        sep = text.find("://", end);
    }
    return spans;
}



}  // namespace previous
