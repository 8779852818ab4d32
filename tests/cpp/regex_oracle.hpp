#pragma once
// The interpreter's `re` as the oracle for the PCRE2 translation point: both
// sides report every match of a pattern as code-point spans with their groups.
#include <pybind11/embed.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/regex/regex.hpp"
#include "orv_core/core/text/text.hpp"

namespace orv::test {

namespace py = pybind11;

using Span = std::pair<long, long>;
struct Found {
    Span whole;
    std::vector<std::optional<Span>> groups;
    bool operator==(const Found& o) const { return whole == o.whole && groups == o.groups; }
};

inline std::ostream& operator<<(std::ostream& os, const Found& f) {
    os << "(" << f.whole.first << "," << f.whole.second << ")";
    for (const auto& g : f.groups) {
        if (g)
            os << "[" << g->first << "," << g->second << "]";
        else
            os << "[-]";
    }
    return os;
}

inline uint32_t python_flags(uint32_t flags) {
    py::object re = py::module_::import("re");
    uint32_t f = 0;
    if (flags & core::kIgnoreCase) f |= re.attr("IGNORECASE").cast<uint32_t>();
    if (flags & core::kMultiline) f |= re.attr("MULTILINE").cast<uint32_t>();
    if (flags & core::kDotAll) f |= re.attr("DOTALL").cast<uint32_t>();
    if (flags & core::kVerbose) f |= re.attr("VERBOSE").cast<uint32_t>();
    return f;
}

inline std::vector<Found> python_finditer(const std::string& pattern, uint32_t flags,
                                          const std::string& subject) {
    py::object re = py::module_::import("re");
    std::vector<Found> out;
    for (py::handle m : re.attr("finditer")(core::pystr(pattern), core::pystr(subject), python_flags(flags))) {
        Found f;
        py::tuple span = m.attr("span")();
        f.whole = {span[0].cast<long>(), span[1].cast<long>()};
        long n = py::len(m.attr("groups")());
        for (long g = 1; g <= n; ++g) {
            py::tuple s = m.attr("span")(g);
            long a = s[0].cast<long>();
            if (a < 0)
                f.groups.push_back(std::nullopt);
            else
                f.groups.push_back(Span{a, s[1].cast<long>()});
        }
        out.push_back(std::move(f));
    }
    return out;
}

// Byte offsets of a UTF-8 subject -> code-point offsets.
inline std::vector<long> code_point_index(const std::string& s) {
    std::vector<long> idx(s.size() + 1, 0);
    long cp = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        idx[i] = cp;
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++cp, idx[i] = cp - 1;
    }
    idx[s.size()] = cp;
    return idx;
}

inline std::vector<Found> ours_finditer(const core::Regex& r, const std::string& subject) {
    std::vector<long> idx = code_point_index(subject);
    std::vector<Found> out;
    for (const auto& m : r.finditer(subject)) {
        Found f;
        f.whole = {idx[m.start], idx[m.end]};
        for (const auto& g : m.groups) {
            if (g)
                f.groups.push_back(Span{idx[g->first], idx[g->second]});
            else
                f.groups.push_back(std::nullopt);
        }
        out.push_back(std::move(f));
    }
    return out;
}

inline std::vector<Found> ours_finditer(const std::string& pattern, uint32_t flags, const std::string& subject) {
    return ours_finditer(core::Regex(pattern, flags), subject);
}

}  // namespace orv::test
