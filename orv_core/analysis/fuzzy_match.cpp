#include "orv_core/analysis/fuzzy_match.hpp"

#include <algorithm>
#include <cmath>

#include "orv_core/core/text.hpp"

namespace orv::analysis {

using u32sv = std::u32string_view;

std::u32string full_process(u32sv text, bool force_ascii) {
    std::u32string t;
    t.reserve(text.size());
    for (char32_t c : text) {
        if (force_ascii && c >= 0x80 && c <= 0xFF) continue;
        t.push_back(core::is_word_char(c) ? c : U' ');
    }
    return std::u32string(core::strip(core::lower(t)));
}

FuzzyText FuzzyText::query(u32sv text) { return FuzzyText(full_process(full_process(text, false), true), true); }

FuzzyText FuzzyText::choice(u32sv text) { return FuzzyText(full_process(text, true), false); }

FuzzyText::FuzzyText(std::u32string processed, bool keep_patterns) : text_(std::move(processed)) {
    std::vector<u32sv> tokens = core::split_ws(text_);
    std::sort(tokens.begin(), tokens.end());
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (i) sorted_.push_back(U' ');
        if (i == 0 || tokens[i] != tokens[i - 1])
            distinct_.emplace_back(static_cast<uint32_t>(sorted_.size()), static_cast<uint32_t>(tokens[i].size()));
        sorted_.append(tokens[i]);
    }
    if (keep_patterns) {
        text_bits_.emplace(text_);
        sorted_bits_.emplace(sorted_);
    }
}

namespace {

constexpr double kUnbaseScale = .95;

// The interpreter's round() to an integer: half to even.
int intr(double x) { return static_cast<int>(std::nearbyint(x)); }

// The highest ratio two texts of these lengths can have: their distance is
// at least the difference of their lengths.
int ratio_bound(size_t la, size_t lb) {
    if (la == 0 || lb == 0) return la == lb ? 100 : 0;
    size_t diff = la > lb ? la - lb : lb - la;
    return intr(100 * (1.0 - static_cast<double>(diff) / static_cast<double>(la + lb)));
}

// Each scorer below takes a floor: it returns the exact score when that is at
// least the floor, and a value below the floor (-1) otherwise, so that work
// that cannot reach the floor is skipped.
constexpr int kBelow = -1;

int ratio_at_least(u32sv a, const BitPattern* a_bits, u32sv b, int floor) {
    if (a == b) return 100;
    if (a.empty() || b.empty()) return 0;
    if (ratio_bound(a.size(), b.size()) < floor) return kBelow;
    return intr(100 * (a_bits ? indel_ratio(*a_bits, b) : indel_ratio(a, b)));
}

int partial_ratio_at_least(u32sv s1, u32sv s2, int floor) {
    if (floor > 100) return kBelow;
    if (s1 == s2) return 100;
    if (s1.empty() || s2.empty()) return 0;
    u32sv shorter = s1.size() <= s2.size() ? s1 : s2;
    u32sv longer = s1.size() <= s2.size() ? s2 : s1;
    BitPattern bits(shorter);
    double best = 0;
    for (const MatchingBlock& block : matching_blocks(shorter, longer)) {
        size_t start = block.b > block.a ? block.b - block.a : 0;
        double r = indel_ratio(bits, longer.substr(std::min(start, longer.size()), shorter.size()));
        if (r > .995) return 100;
        best = std::max(best, r);
    }
    return intr(100 * best);
}

std::u32string joined(const std::vector<u32sv>& tokens) {
    std::u32string out;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (i) out.push_back(U' ');
        out.append(tokens[i]);
    }
    return out;
}

// The length of the tokens joined by single spaces.
size_t joined_size(const std::vector<u32sv>& tokens) {
    size_t n = tokens.empty() ? 0 : tokens.size() - 1;
    for (u32sv t : tokens) n += t.size();
    return n;
}

// (s + " " + rest).strip()
std::u32string combined(const std::u32string& s, const std::u32string& rest) {
    if (s.empty()) return rest;
    if (rest.empty()) return s;
    return s + U' ' + rest;
}

size_t combined_size(size_t s, size_t rest) { return s && rest ? s + 1 + rest : s + rest; }

// token_set_ratio (partial_token_set_ratio when `partial`) of two processed
// texts.
int token_set_at_least(const FuzzyText& q, const FuzzyText& c, bool partial, int floor) {
    if (floor > 100) return kBelow;
    if (q.text() == c.text()) return 100;
    if (q.text().empty() || c.text().empty()) return 0;
    // Both token lists are sorted and distinct: one merge gives the
    // intersection and the two remainders, each still sorted.
    std::vector<u32sv> both, only_q, only_c;
    size_t i = 0, j = 0;
    while (i < q.distinct_count() || j < c.distinct_count()) {
        if (j == c.distinct_count() || (i < q.distinct_count() && q.distinct(i) < c.distinct(j))) {
            only_q.push_back(q.distinct(i++));
        } else if (i == q.distinct_count() || c.distinct(j) < q.distinct(i)) {
            only_c.push_back(c.distinct(j++));
        } else {
            both.push_back(q.distinct(i++));
            ++j;
        }
    }
    size_t sect_n = joined_size(both);
    size_t q_n = combined_size(sect_n, joined_size(only_q));
    size_t c_n = combined_size(sect_n, joined_size(only_c));
    // Equal lengths can still mean equal texts, hence 100; otherwise skip
    // the texts when no pairing can reach the floor.
    if (!partial && std::max({ratio_bound(sect_n, q_n), ratio_bound(sect_n, c_n), ratio_bound(q_n, c_n)}) < floor)
        return kBelow;
    std::u32string sect = joined(both);
    std::u32string sect_q = combined(sect, joined(only_q));
    std::u32string sect_c = combined(sect, joined(only_c));
    if (partial)
        return std::max({partial_ratio_at_least(sect, sect_q, floor), partial_ratio_at_least(sect, sect_c, floor),
                         partial_ratio_at_least(sect_q, sect_c, floor)});
    return std::max({ratio_at_least(sect, nullptr, sect_q, floor), ratio_at_least(sect, nullptr, sect_c, floor),
                     ratio_at_least(sect_q, nullptr, sect_c, floor)});
}

// The smallest integer score s for which intr(value(s)) reaches t; 101 when
// none does.
template <class Value>
int needed(int t, Value value) {
    for (int s = 0; s <= 100; ++s)
        if (intr(value(s)) >= t) return s;
    return 101;
}

// WRatio of q and c when t <= 0. For t > 0: a value of at least t exactly
// when WRatio reaches t (the first part found to reach it is returned), a
// value below t otherwise.
int wratio_at_least(const FuzzyText& q, const FuzzyText& c, int t) {
    const std::u32string& p1 = q.text();
    const std::u32string& p2 = c.text();
    if (p1.empty() || p2.empty()) return 0;
    const bool exact = t <= 0;
    auto done = [&](double v) { return !exact && intr(v) >= t; };

    double base = ratio_at_least(p1, q.text_bits(), p2, t);
    if (done(base)) return intr(base);
    double len_ratio = static_cast<double>(std::max(p1.size(), p2.size())) /
                       static_cast<double>(std::min(p1.size(), p2.size()));

    if (len_ratio < 1.5) {
        auto token = [](int s) { return s * kUnbaseScale; };
        int floor = needed(t, token);
        double tsor = token(ratio_at_least(q.sorted(), q.sorted_bits(), c.sorted(), floor));
        if (done(tsor)) return intr(tsor);
        double tser = token(token_set_at_least(q, c, false, floor));
        return intr(std::max({base, tsor, tser}));
    }

    const double partial_scale = len_ratio > 8 ? .6 : .9;
    auto part = [&](int s) { return s * partial_scale; };
    auto token_part = [&](int s) { return s * kUnbaseScale * partial_scale; };
    double partial = part(partial_ratio_at_least(p1, p2, needed(t, part)));
    if (done(partial)) return intr(partial);
    int floor = needed(t, token_part);
    double ptsor = token_part(partial_ratio_at_least(q.sorted(), c.sorted(), floor));
    if (done(ptsor)) return intr(ptsor);
    double ptser = token_part(token_set_at_least(q, c, true, floor));
    return intr(std::max({base, partial, ptsor, ptser}));
}

}  // namespace

int weighted_ratio(const FuzzyText& query, const FuzzyText& choice) { return wratio_at_least(query, choice, 0); }

bool reaches(const FuzzyText& query, const FuzzyText& choice, int threshold) {
    return threshold <= 0 || wratio_at_least(query, choice, threshold) >= threshold;
}

bool any_reaches(const FuzzyText& query, const std::vector<FuzzyText>& choices, int threshold) {
    return std::any_of(choices.begin(), choices.end(),
                       [&](const FuzzyText& c) { return reaches(query, c, threshold); });
}

}  // namespace orv::analysis
