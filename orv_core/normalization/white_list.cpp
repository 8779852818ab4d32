#include "orv_core/normalization/white_list.hpp"

#include <memory>
#include <vector>

#include "orv_core/core/regex.hpp"
#include "orv_core/core/text.hpp"
#include "orv_core/normalization/patterns.hpp"

namespace orv::normalization {

namespace {

using List = std::vector<std::unique_ptr<core::Regex>>;

template <size_t N>
List compile(const std::array<patterns::Pattern, N>& ps) {
    List out;
    for (const auto& p : ps) out.push_back(std::make_unique<core::Regex>(p.text, p.flags));
    return out;
}

struct WhiteList {
    List uri = compile(patterns::kWlUri);
    List args = compile(patterns::kWlArgs);
    List body = compile(patterns::kWlBody);
    List referer = compile(patterns::kWlReferer);
    List cookie = compile(patterns::kWlCookie);
    List other_headers = compile(patterns::kWlOtherHeaders);

    const List* for_zone(std::string_view z) const {
        if (z == "uri") return &uri;
        if (z == "args") return &args;
        if (z == "body") return &body;
        if (z == "referer") return &referer;
        if (z == "cookie") return &cookie;
        if (z == "other_headers") return &other_headers;
        return nullptr;
    }
};

const WhiteList& white_list() {
    static const WhiteList wl;
    return wl;
}

constexpr size_t kMaxLength = 750;

}  // namespace

bool is_wl_zone(std::string_view data, std::string_view z) {
    std::u32string text = core::to_u32(data);
    if (text.size() > kMaxLength) return false;
    std::u32string_view stripped = core::strip(text);
    if (stripped.empty() || core::is_digits(stripped)) return true;
    const List* list = white_list().for_zone(z);
    if (!list) return false;
    std::string value = core::to_utf8(stripped);
    for (const auto& re : *list)
        if (re->match(value)) return true;
    return false;
}

}  // namespace orv::normalization
