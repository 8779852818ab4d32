#include "orv_core/core/http/charset.hpp"

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/text/text.hpp"

namespace orv::core::http {

namespace {

namespace py = pybind11;

// The codec modules whose decoders take time in proportion to their input.
// Others are left out: punycode's decoder is quadratic, and several are no
// text codecs at all.
constexpr std::string_view kLinearModules[] = {
    "ascii",      "utf_8",      "latin_1",    "iso8859_1",  "iso8859_2", "iso8859_3", "iso8859_4",
    "iso8859_5",  "iso8859_6",  "iso8859_7",  "iso8859_8",  "iso8859_9", "iso8859_10", "iso8859_11",
    "iso8859_13", "iso8859_14", "iso8859_15", "iso8859_16", "cp874",     "cp1250",    "cp1251",
    "cp1252",     "cp1253",     "cp1254",     "cp1255",     "cp1256",    "cp1257",    "cp1258",
    "utf_16",     "utf_16_be",  "utf_16_le",  "utf_32",     "utf_32_be", "utf_32_le",
};

using Aliases = std::unordered_map<std::string, std::string>;

// encodings.aliases.aliases, read once: normalized alias -> module name.
const Aliases& aliases() {
    static py::gil_safe_call_once_and_store<Aliases> store;
    return store
        .call_once_and_store_result([] {
            Aliases table;
            for (auto [alias, module] : py::reinterpret_borrow<py::dict>(interp::encodings_aliases.get()))
                table.emplace(utf8(alias), utf8(module));
            return table;
        })
        .get_stored();
}

// Whether the interpreter could look the name up at all: codecs.lookup takes
// a str without NUL that encodes to UTF-8 (no lone surrogate).
bool can_be_looked_up(std::string_view name) {
    for (size_t i = 0; i < name.size();) {
        const Utf8Char c = utf8_char_at(name, i);
        if (c.cp == 0 || (c.cp == 0xFFFD && c.size == 1) || (c.cp >= 0xD800 && c.cp <= 0xDFFF)) return false;
        i += c.size;
    }
    return true;
}

// The name as the codec look-up normalizes it before it searches: ASCII
// letters (lower-cased), digits and "." kept, every run of anything else
// between them one "_", none at either end.
std::string normalized(std::string_view name) {
    std::string out;
    bool punct = false;
    for (char c : name) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '.') {
            punct = true;
            continue;
        }
        if (punct && !out.empty()) out += '_';
        punct = false;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

}  // namespace

std::optional<std::string> linear_codec(std::string_view charset) {
    if (!can_be_looked_up(charset)) return std::nullopt;
    const std::string name = normalized(charset);
    // As the interpreter's search resolves it: the alias of the name, or of
    // the name with "." read as "_", else the name itself as a module name
    // (never one holding ".").
    const Aliases& table = aliases();
    std::string module;
    std::string dotless = name;
    std::replace(dotless.begin(), dotless.end(), '.', '_');
    if (auto it = table.find(name); it != table.end())
        module = it->second;
    else if (auto it2 = table.find(dotless); it2 != table.end())
        module = it2->second;
    else if (name.find('.') == std::string::npos)
        module = name;
    if (std::find(std::begin(kLinearModules), std::end(kLinearModules), module) == std::end(kLinearModules))
        return std::nullopt;
    return module;
}

}  // namespace orv::core::http
