#include "orv_core/analysis/fuzzy_match.hpp"

#include <algorithm>
#include <array>

#include "orv_core/core/text/text.hpp"

namespace orv::analysis {

using u32sv = std::u32string_view;

namespace {

// What processing makes of each ASCII character: a word character in lower
// case, any other character a space.
constexpr std::array<char32_t, 128> kAsciiProcessing = [] {
    std::array<char32_t, 128> out{};
    for (char32_t c = 0; c < 128; ++c) {
        bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        out[c] = !word ? U' ' : c >= 'A' && c <= 'Z' ? c + 0x20 : c;  // str.lower() of ASCII
    }
    return out;
}();

// A cheap hash: equal tokens get the same one, which is all the summary and
// the look for an earlier equal token need.
uint64_t token_hash(size_t size, char32_t first, char32_t middle, char32_t last) {
    return ((uint64_t{size} * 0x9E3779B97F4A7C15ull) ^ (uint64_t{first} * 0xC2B2AE3D27D4EB4Full) ^
            (uint64_t{middle} * 0x165667B19E3779F9ull) ^ last) *
           0x9E3779B97F4A7C15ull;
}

}  // namespace

std::u32string full_process(u32sv text, bool force_ascii) {
    std::u32string t(text.size(), U' ');
    size_t n = 0;
    bool ascii = true;
    for (char32_t c : text) {
        if (c < 0x80) {
            t[n++] = kAsciiProcessing[c];
        } else if (!force_ascii || c > 0xFF) {
            ascii = false;
            t[n++] = core::is_word_char(c) ? c : U' ';
        }
    }
    t.resize(n);
    if (!ascii) t = core::lower(t);
    u32sv kept = core::strip(t);
    t.erase(kept.size() + static_cast<size_t>(kept.data() - t.data()));
    t.erase(0, static_cast<size_t>(kept.data() - t.data()));
    return t;
}

FuzzyText FuzzyText::choice(u32sv text) { return FuzzyText(full_process(text, true)); }

FuzzyText FuzzyText::choice_utf8(std::string_view utf8) {
    if (!core::is_ascii(utf8)) return choice(core::to_u32(utf8));
    // ASCII: processing maps each character to one, and stripping leaves the
    // span from the first word character to the last.
    auto at = [&](size_t i) { return kAsciiProcessing[static_cast<unsigned char>(utf8[i])]; };
    size_t b = 0, e = utf8.size();
    while (b < e && at(b) == U' ') ++b;
    while (e > b && at(e - 1) == U' ') --e;
    FuzzyText t;
    t.in_place_ = utf8.substr(b, e - b);
    t.size_ = e - b;
    t.has_text_ = t.size_ == 0;
    t.summarize(t.size_, [&](size_t i) { return at(b + i); });
    return t;
}

FuzzyText::FuzzyText(std::u32string processed) : text_(std::move(processed)), size_(text_.size()) {
    summarize(size_, [&](size_t i) { return text_[i]; });
}

template <class At>
void FuzzyText::summarize(size_t n, At at) {
    // Processing leaves the space as the only white space (every other
    // character is a word character or the lower case of one), so str.split()
    // splits on spaces here.
    struct Token {
        uint64_t hash;
        size_t offset, size;
    };
    auto equal = [&](const Token& a, const Token& b) {
        if (a.hash != b.hash || a.size != b.size) return false;
        for (size_t k = 0; k < a.size; ++k)
            if (at(a.offset + k) != at(b.offset + k)) return false;
        return true;
    };
    // The distinct tokens so far, while they are few; past that all tokens,
    // counted by sorting, so that a text of many tokens stays n log n.
    constexpr size_t kFew = 32;
    Token few[kFew];
    size_t n_few = 0, count = 0;
    std::vector<Token> many;
    for (size_t i = 0; i < n;) {
        while (i < n && at(i) == U' ') ++i;
        size_t start = i;
        while (i < n && at(i) != U' ') ++i;
        if (i == start) break;
        size_t size = i - start;
        Token token{token_hash(size, at(start), at(start + size / 2), at(i - 1)), start, size};
        token_bits_ |= uint64_t{1} << (token.hash >> 58);
        sorted_size_ += size + (count++ ? 1 : 0);
        if (!many.empty() || n_few == kFew) {
            if (many.empty()) many.assign(few, few + n_few);
            many.push_back(token);
        } else if (std::none_of(few, few + n_few, [&](const Token& t) { return equal(t, token); })) {
            few[n_few++] = token;
            distinct_size_ += size + (n_few > 1 ? 1 : 0);
        }
    }
    if (many.empty()) return;
    // Equal tokens end up next to each other.
    std::sort(many.begin(), many.end(), [&](const Token& a, const Token& b) {
        if (a.hash != b.hash) return a.hash < b.hash;
        if (a.size != b.size) return a.size < b.size;
        for (size_t k = 0; k < a.size; ++k)
            if (at(a.offset + k) != at(b.offset + k)) return at(a.offset + k) < at(b.offset + k);
        return false;
    });
    distinct_size_ = 0;
    for (size_t k = 0; k < many.size(); ++k)
        if (k == 0 || !equal(many[k - 1], many[k])) distinct_size_ += many[k].size + (k ? 1 : 0);
}

const std::u32string& FuzzyText::text() const {
    if (!has_text_) {
        text_.resize(size_);
        for (size_t i = 0; i < size_; ++i) text_[i] = kAsciiProcessing[static_cast<unsigned char>(in_place_[i])];
        has_text_ = true;
    }
    return text_;
}

std::vector<u32sv> FuzzyText::sorted_tokens(bool distinct) const {
    std::vector<u32sv> out;
    const std::u32string& t = text();
    for (size_t i = 0, n = t.size(); i < n;) {
        while (i < n && t[i] == U' ') ++i;
        size_t start = i;
        while (i < n && t[i] != U' ') ++i;
        if (i > start) out.emplace_back(t.data() + start, i - start);
    }
    std::sort(out.begin(), out.end());
    if (distinct) out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::u32string_view FuzzyText::sorted(std::u32string& scratch) const {
    scratch.clear();
    scratch.reserve(sorted_size_);
    for (u32sv t : sorted_tokens(false)) {
        if (!scratch.empty()) scratch.push_back(U' ');
        scratch.append(t);
    }
    return scratch;
}

namespace {

std::u32string sorted_of(const FuzzyText& t) {
    std::u32string s;
    t.sorted(s);
    return s;
}

}  // namespace

FuzzyQuery::FuzzyQuery(u32sv text)
    : FuzzyText(full_process(full_process(text, false), true)),
      sorted_(sorted_of(*this)),
      distinct_(sorted_tokens(true)),
      text_bits_(this->text()),
      sorted_bits_(sorted_),
      in_place_bits_(text_bits_.read_through(kAsciiProcessing)) {}

namespace {

constexpr double kUnbaseScale = .95;
constexpr double kPartialScale[2] = {.9, .6};  // the second when one text is over 8 times longer

// The interpreter's round() to an integer, half to even; negative values
// (the below-floor marker, scaled) all give -1.
int intr(double x) {
    if (x < 0) return -1;
    auto i = static_cast<long>(x);  // x - i is exact for these magnitudes
    double frac = x - static_cast<double>(i);
    if (frac > .5 || (frac == .5 && (i & 1))) ++i;
    return static_cast<int>(i);
}

// Each scorer below takes a floor: it returns the exact score when that is at
// least the floor, and a value below the floor otherwise, so that work that
// cannot reach the floor is skipped.
constexpr int kBelow = -1;

// The highest ratio two texts of these lengths can have: their distance is
// at least the difference of their lengths, and, when the texts are known to
// differ, at least 1, or 2 when the sum of the lengths is even (the distance
// has its parity).
int ratio_bound(size_t la, size_t lb, bool differ = false) {
    if (la == 0 || lb == 0) return la == lb ? 100 : 0;
    size_t diff = la > lb ? la - lb : lb - la;
    if (differ) diff = std::max(diff, (la + lb) % 2 ? size_t{1} : size_t{2});
    return intr(100 * (1.0 - static_cast<double>(diff) / static_cast<double>(la + lb)));
}

// Texts, or their sorted forms, differ when one has a token the other lacks.
bool tokens_differ(const FuzzyText& a, const FuzzyText& b) { return a.token_bits() != b.token_bits(); }

// ratio(query, choice) of the processed texts, both not empty; a choice read
// in place is compared without building its processed text.
int base_ratio_at_least(const FuzzyQuery& q, const FuzzyText& c, int floor) {
    if (ratio_bound(q.size(), c.size(), tokens_differ(q, c)) < floor) return kBelow;
    size_t lcs = c.in_place().empty() ? q.text_bits().lcs(c.text()) : q.in_place_bits().lcs(c.in_place());
    return intr(100 * indel_ratio(q.size(), c.size(), lcs));
}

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

// token_sort_ratio: the ratio of the sorted forms, built only when their
// lengths let it reach the floor.
int sorted_ratio_at_least(const FuzzyQuery& q, const FuzzyText& c, int floor, std::u32string& scratch) {
    if (ratio_bound(q.sorted_size(), c.sorted_size(), tokens_differ(q, c)) < floor) return kBelow;
    return ratio_at_least(q.sorted_text(), &q.sorted_bits(), c.sorted(scratch), floor);
}

// Walks the distinct tokens of both texts (each list sorted) in order,
// calling both(token), only_q(token) or only_c(token).
template <class Both, class OnlyQ, class OnlyC>
void merge_tokens(const std::vector<u32sv>& tq, const std::vector<u32sv>& tc, Both both, OnlyQ only_q, OnlyC only_c) {
    size_t i = 0, j = 0;
    while (i < tq.size() && j < tc.size()) {
        int order = tq[i].compare(tc[j]);
        if (order < 0) {
            only_q(tq[i++]);
        } else if (order > 0) {
            only_c(tc[j++]);
        } else {
            both(tq[i++]);
            ++j;
        }
    }
    for (; i < tq.size(); ++i) only_q(tq[i]);
    for (; j < tc.size(); ++j) only_c(tc[j]);
}

// Tokens joined by single spaces, as they come.
struct Joined {
    std::u32string text;
    size_t size = 0;  // the length of the text, also when only counting
    bool counting;
    void add(u32sv token) {
        if (size) {
            ++size;
            if (!counting) text.push_back(U' ');
        }
        size += token.size();
        if (!counting) text.append(token);
    }
};

// (s + " " + rest).strip()
std::u32string combined(const std::u32string& s, const std::u32string& rest) {
    if (s.empty()) return rest;
    if (rest.empty()) return s;
    return s + U' ' + rest;
}

size_t combined_size(size_t s, size_t rest) { return s && rest ? s + 1 + rest : s + rest; }

// token_set_ratio (partial_token_set_ratio when `partial`) of two processed
// texts: the sorted intersection s against s followed by either side's
// sorted remainder, and those two against each other.
int token_set_at_least(const FuzzyQuery& q, const FuzzyText& c, bool partial, int floor) {
    if (floor > 100) return kBelow;
    if (q.size() == 0 || c.size() == 0) return q.size() == c.size() ? 100 : 0;
    if (!partial) {
        // Before the walk: s followed by a side's remainder is that side's
        // distinct tokens joined, the two differing when the sides' tokens
        // do; s is all of them only when every token of that side is in the
        // other, and otherwise shorter by a token and a space at least. Equal
        // texts pass.
        auto side = [&](const FuzzyText& a, const FuzzyText& b) {
            size_t n = a.distinct_size();
            if ((a.token_bits() & ~b.token_bits()) == 0) return 100;
            return ratio_bound(n >= 2 ? n - 2 : 0, n);
        };
        if (std::max({ratio_bound(q.distinct_size(), c.distinct_size(), tokens_differ(q, c)), side(q, c),
                      side(c, q)}) < floor)
            return kBelow;
    }
    if (q.text() == c.text()) return 100;
    Joined sect{{}, 0, !partial}, rest_q{{}, 0, !partial}, rest_c{{}, 0, !partial};
    const std::vector<u32sv> c_tokens = c.sorted_tokens(true);
    auto walk = [&] {
        merge_tokens(
            q.distinct_sorted(), c_tokens, [&](u32sv t) { sect.add(t); }, [&](u32sv t) { rest_q.add(t); },
            [&](u32sv t) { rest_c.add(t); });
    };
    walk();
    if (!partial) {
        // Equal lengths can still mean equal texts, hence 100; otherwise
        // skip the texts when no pairing can reach the floor.
        size_t n_q = combined_size(sect.size, rest_q.size), n_c = combined_size(sect.size, rest_c.size);
        if (std::max({ratio_bound(sect.size, n_q), ratio_bound(sect.size, n_c), ratio_bound(n_q, n_c)}) < floor)
            return kBelow;
        sect = {{}, 0, false};
        rest_q = {{}, 0, false};
        rest_c = {{}, 0, false};
        walk();
    }
    std::u32string sect_q = combined(sect.text, rest_q.text);
    std::u32string sect_c = combined(sect.text, rest_c.text);
    if (partial)
        return std::max({partial_ratio_at_least(sect.text, sect_q, floor),
                         partial_ratio_at_least(sect.text, sect_c, floor),
                         partial_ratio_at_least(sect_q, sect_c, floor)});
    return std::max({ratio_at_least(sect.text, nullptr, sect_q, floor),
                     ratio_at_least(sect.text, nullptr, sect_c, floor),
                     ratio_at_least(sect_q, nullptr, sect_c, floor)});
}

// The lowest integer score of each part of WRatio that can still give t, for
// the part's scale; 101 where none can. All 0 for the exact score.
struct Floors {
    int t;
    int token;
    int partial[2];
    int token_partial[2];
};

template <class Value>
int needed(int t, Value value) {
    if (t <= 0) return 0;
    for (int s = 0; s <= 100; ++s)
        if (intr(value(s)) >= t) return s;
    return 101;
}

Floors floors_for(int t) {
    Floors f{t, needed(t, [](int s) { return s * kUnbaseScale; }), {}, {}};
    for (int k = 0; k < 2; ++k) {
        f.partial[k] = needed(t, [&](int s) { return s * kPartialScale[k]; });
        f.token_partial[k] = needed(t, [&](int s) { return s * kUnbaseScale * kPartialScale[k]; });
    }
    return f;
}

// WRatio of q and c when f.t <= 0. Otherwise a value of at least f.t exactly
// when WRatio reaches it (the first part found to reach it), below f.t when
// it does not. `scratch` holds the choice's sorted form when one is needed.
int wratio_at_least(const FuzzyQuery& q, const FuzzyText& c, const Floors& f, std::u32string& scratch) {
    if (q.size() == 0 || c.size() == 0) return 0;
    const bool exact = f.t <= 0;
    auto done = [&](double v) { return !exact && intr(v) >= f.t; };

    double base = base_ratio_at_least(q, c, f.t);
    if (done(base)) return intr(base);
    double len_ratio = static_cast<double>(std::max(q.size(), c.size())) /
                       static_cast<double>(std::min(q.size(), c.size()));

    if (len_ratio < 1.5) {
        double tsor = sorted_ratio_at_least(q, c, f.token, scratch) * kUnbaseScale;
        if (done(tsor)) return intr(tsor);
        double tser = token_set_at_least(q, c, false, f.token) * kUnbaseScale;
        return intr(std::max({base, tsor, tser}));
    }

    const int k = len_ratio > 8 ? 1 : 0;
    const double scale = kPartialScale[k];
    double partial = (f.partial[k] > 100 ? kBelow : partial_ratio_at_least(q.text(), c.text(), f.partial[k])) * scale;
    if (done(partial)) return intr(partial);
    int ptsor_floor = f.token_partial[k];
    double ptsor =
        (ptsor_floor > 100 ? kBelow : partial_ratio_at_least(q.sorted_text(), c.sorted(scratch), ptsor_floor)) *
        kUnbaseScale * scale;
    if (done(ptsor)) return intr(ptsor);
    double ptser = token_set_at_least(q, c, true, f.token_partial[k]) * kUnbaseScale * scale;
    return intr(std::max({base, partial, ptsor, ptser}));
}

}  // namespace

int weighted_ratio(const FuzzyQuery& query, const FuzzyText& choice) {
    std::u32string scratch;
    return wratio_at_least(query, choice, floors_for(0), scratch);
}

bool reaches(const FuzzyQuery& query, const FuzzyText& choice, int threshold) {
    std::u32string scratch;
    return threshold <= 0 || wratio_at_least(query, choice, floors_for(threshold), scratch) >= threshold;
}

bool any_reaches(const FuzzyQuery& query, const std::vector<FuzzyText>& choices, int threshold) {
    if (threshold <= 0) return !choices.empty();
    Floors f = floors_for(threshold);
    std::u32string scratch;
    return std::any_of(choices.begin(), choices.end(),
                       [&](const FuzzyText& c) { return wratio_at_least(query, c, f, scratch) >= threshold; });
}

}  // namespace orv::analysis
