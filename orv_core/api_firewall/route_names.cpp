/*
 * Reads route path templates into literal and placeholder pieces, then builds from them the route
 * path with generated identifiers and the sort key of each route. route_template and
 * route_order_key both read through template_pieces, so they place placeholders the same way for
 * the same declared names.
 */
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

// Length of the placeholder of the declared `name` at the start of `text`:
// "{name}" or "{name:convertor}"; 0 when neither stands there.
size_t declared_placeholder_length(std::string_view text, std::string_view name) {
    // At least "{", the name and one more character must be present, so rest[0] below is always in
    // range.
    if (text.size() < name.size() + 2 || text[0] != '{' || text.substr(1, name.size()) != name) return 0;
    std::string_view rest = text.substr(1 + name.size());
    if (rest[0] == '}') return name.size() + 2;
    if (rest[0] != ':') return 0;
    size_t convertor = identifier_length(rest.substr(1));
    // The convertor must be closed by "}": for "{id:int}" with the name "id", the convertor is 3
    // long and the length 2 + 3 + 3 = 8.
    if (convertor == 0 || rest.size() <= 1 + convertor || rest[1 + convertor] != '}') return 0;
    return name.size() + convertor + 3;
}

struct Piece {
    std::string text;  // literal text, or a placeholder's name
    bool placeholder;
};

std::vector<Piece> template_pieces(std::string_view path, const std::vector<std::string>& declared) {
    std::vector<Piece> pieces;
    std::string literal;
    size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '{') {
            std::string_view rest = path.substr(i);
            size_t length = 0;
            std::string name;
            for (const auto& d : declared) {
                size_t n = declared_placeholder_length(rest, d);
                // The longest match wins, and on a tie the first declared name stays; with
                // declared "a" and "a}b" the path "{a}b}" is one placeholder named "a}b" (5
                // characters, against 3 for "a").
                if (n > length) {
                    length = n;
                    name = d;
                }
            }
            if (length == 0) {
                // An undeclared placeholder ends at the first "}" before any "/"; "{}" and "{a/b}"
                // are no placeholders, so their "{" goes into the literal text, which
                // route_template then refuses.
                size_t close = rest.find_first_of("}/", 1);
                if (close != std::string_view::npos && rest[close] == '}' && close > 1) {
                    length = close + 1;
                    name = std::string(rest.substr(1, close - 1));
                }
            }
            if (length > 0) {
                if (!literal.empty()) pieces.push_back({std::move(literal), false});
                literal.clear();
                pieces.push_back({std::move(name), true});
                i += length;
                continue;
            }
        }
        literal.push_back(path[i++]);
    }
    if (!literal.empty()) pieces.push_back({std::move(literal), false});
    return pieces;
}

}  // namespace

bool is_plain_identifier(std::string_view name) { return !name.empty() && identifier_length(name) == name.size(); }

std::vector<std::string> parameter_identifiers(const std::vector<std::string>& names,
                                               const std::function<bool(const std::string&)>& reserved) {
    std::vector<std::string> ids(names.size());
    // An identifier is taken when the predicate reserves it or an earlier slot already holds it;
    // unfilled slots are empty and never equal a candidate.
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
        // The counter keeps rising across names, so no param_N is tried twice: names "1a" and "2b"
        // with "param_1" reserved get param_2 and param_3.
        do id = "param_" + std::to_string(++n);
        while (taken(id));
        ids[i] = id;
    }
    return ids;
}

RouteTemplate route_template(std::string_view path, const std::vector<std::string>& declared,
                             const std::function<bool(const std::string&)>& reserved) {
    std::vector<Piece> pieces = template_pieces(path, declared);
    std::vector<std::string> names;
    for (const auto& piece : pieces) {
        if (!piece.placeholder) {
            // The framework would take the text from such a brace to the next
            // placeholder's end for a parameter name.
            if (piece.text.find('{') != std::string::npos)
                throw std::invalid_argument("a brace outside a placeholder in route path");
            continue;
        }
        names.push_back(piece.text);
    }
    std::vector<std::string> ids = parameter_identifiers(names, reserved);
    RouteTemplate out;
    size_t next = 0;
    for (const auto& piece : pieces) {
        if (!piece.placeholder) {
            out.path += piece.text;
            continue;
        }
        // ids is in the order of names, which took the placeholders in this same order, so next is
        // this place's identifier; "/a/{x}/{x}" becomes "/a/{x}/{param_1}".
        out.path += "{" + ids[next] + "}";
        out.identifiers.emplace_back(piece.text, ids[next]);
        ++next;
    }
    return out;
}

std::vector<int> route_order_key(std::string_view path, const std::vector<std::string>& declared) {
    std::vector<int> key;
    bool literal = false;
    int placeholders = 0;
    auto end_segment = [&] {
        // Segment rank: no placeholder 0, one placeholder alone 2, anything else 1; "/users/{id}"
        // gives [0, 0, 2], the first 0 for the empty text before the leading slash.
        key.push_back(placeholders == 0 ? 0 : placeholders == 1 && !literal ? 2 : 1);
        literal = false;
        placeholders = 0;
    };
    for (const auto& piece : template_pieces(path, declared)) {
        if (piece.placeholder) {
            ++placeholders;
            continue;
        }
        for (char c : piece.text) {
            if (c == '/')
                end_segment();
            else
                literal = true;
        }
    }
    // The last segment has no closing "/" and is ranked here, so a trailing slash adds a final 0:
    // "/users/" gives [0, 0, 0].
    end_segment();
    return key;
}

}  // namespace orv::api_firewall
