/*
 * Fills a template's ${NAME} markers in one left-to-right scan, copying text and values into a new
 * string.
 */
#include <stdexcept>

#include "orv_core/api_firewall/templates.hpp"

namespace orv::api_firewall {

std::string fill(std::string_view tmpl, TemplateValues values) {
    std::string out;
    out.reserve(tmpl.size() + 256);
    size_t i = 0;
    for (;;) {
        size_t start = tmpl.find("${", i);
        if (start == std::string_view::npos) break;
        // A "${" with no closing brace ends the scan; it and the rest of the template are copied
        // unchanged.
        size_t end = tmpl.find('}', start);
        if (end == std::string_view::npos) break;
        std::string_view name = tmpl.substr(start + 2, end - start - 2);
        const std::pair<std::string_view, std::string_view>* value = nullptr;
        // No early exit: when a name appears twice among the values, the last pair wins.
        for (const auto& v : values)
            if (v.first == name) value = &v;
        if (!value) throw std::logic_error("template marker without a value: " + std::string(name));
        out.append(tmpl.substr(i, start - i));
        out.append(value->second);
        // The scan resumes after the marker in the template, so a value is never rescanned:
        // "a${X}b" with X = "${Y}" gives "a${Y}b".
        i = end + 1;
    }
    out.append(tmpl.substr(i));
    return out;
}

}  // namespace orv::api_firewall
