#include "orv_core/api_firewall/route_names.hpp"

#include <algorithm>
#include <stdexcept>

namespace orv::api_firewall {

namespace {

bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word_char(char c) { return is_word_start(c) || (c >= '0' && c <= '9'); }

// Length of the identifier at the start of `text` ([a-zA-Z_][a-zA-Z0-9_]*), 0 when none.
size_t identifier_length(std::string_view text) {
    if (text.empty() || !is_word_start(text[0])) return 0;
    size_t n = 1;
    while (n < text.size() && is_word_char(text[n])) ++n;
    return n;
}

}  // namespace

bool is_plain_identifier(std::string_view name) { return !name.empty() && identifier_length(name) == name.size(); }

std::vector<std::string> parameter_identifiers(const std::vector<std::string>& names,
                                               const std::function<bool(const std::string&)>& reserved) {
    std::vector<std::string> ids(names.size());
    auto taken = [&](const std::string& id) { return reserved(id) || std::find(ids.begin(), ids.end(), id) != ids.end(); };
    // Plain names first, so that a generated identifier never takes the
    // natural one of a later parameter.
    for (size_t i = 0; i < names.size(); ++i) {
        std::string id = names[i];
        std::replace(id.begin(), id.end(), '-', '_');
        if (is_plain_identifier(id) && !taken(id)) ids[i] = id;
    }
    size_t n = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        if (!ids[i].empty()) continue;
        std::string id;
        do id = "param_" + std::to_string(++n);
        while (taken(id));
        ids[i] = id;
    }
    return ids;
}

std::string rename_placeholders(std::string_view path, const Renames& renames) {
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '{') {
            size_t close = path.find('}', i + 1);
            if (close != std::string_view::npos) {
                std::string_view name = path.substr(i + 1, close - i - 1);
                auto it = std::find_if(renames.begin(), renames.end(), [&](const auto& r) { return r.first == name; });
                if (it != renames.end()) {
                    out += "{" + it->second + "}";
                    i = close + 1;
                    continue;
                }
            }
        }
        out.push_back(path[i++]);
    }
    return out;
}

void check_route_path(std::string_view route_path) {
    static constexpr std::string_view kConvertors[] = {"str", "path", "int", "float", "uuid"};
    std::vector<std::string_view> seen;
    size_t i = 0;
    while ((i = route_path.find('{', i)) != std::string_view::npos) {
        std::string_view rest = route_path.substr(i + 1);
        size_t name_length = identifier_length(rest);
        if (name_length == 0) {
            ++i;
            continue;
        }
        std::string_view name = rest.substr(0, name_length);
        std::string_view convertor = "str";
        size_t end = name_length;
        if (end < rest.size() && rest[end] == ':') {
            size_t convertor_length = identifier_length(rest.substr(end + 1));
            if (convertor_length == 0) {
                ++i;
                continue;
            }
            convertor = rest.substr(end + 1, convertor_length);
            end += 1 + convertor_length;
        }
        if (end >= rest.size() || rest[end] != '}') {
            ++i;
            continue;
        }
        if (std::find(std::begin(kConvertors), std::end(kConvertors), convertor) == std::end(kConvertors))
            throw std::invalid_argument("unknown path convertor '" + std::string(convertor) + "' in route path");
        if (std::find(seen.begin(), seen.end(), name) != seen.end())
            throw std::invalid_argument("path parameter '" + std::string(name) + "' named twice in route path");
        seen.push_back(name);
        i += end + 2;
    }
}

}  // namespace orv::api_firewall
