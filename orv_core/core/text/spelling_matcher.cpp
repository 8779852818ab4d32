#include "orv_core/core/text/spelling_matcher.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "orv_core/core/text/base64.hpp"
#include "orv_core/core/text/text.hpp"
#include "orv_core/core/text/url.hpp"

namespace orv::core {

namespace {

// The most bytes of a text that one byte of its decoded reading takes: a
// character written as a \u escape whose backslash and "u" are each
// percent-encoded twice ("%255C%2575" and four hex digits).
constexpr size_t kUnitBytes = 14;

int hex2(std::string_view text, size_t at) {
    return url::hex_value(static_cast<unsigned char>(text[at])) * 16 +
           url::hex_value(static_cast<unsigned char>(text[at + 1]));
}

int hex4(std::string_view text, size_t at) {
    if (at + 4 > text.size()) return -1;
    int v = 0;
    for (size_t k = at; k < at + 4; ++k) {
        const auto c = static_cast<unsigned char>(text[k]);
        if (!url::is_hex(c)) return -1;
        v = v * 16 + url::hex_value(c);
    }
    return v;
}

// The byte at `i` read through percent-encoding: "%XX", or "%25XX" (the
// escape percent-encoded once more), else the byte itself.
struct DecodedByte {
    unsigned char value;
    size_t end;  // where it ends in the text
};

DecodedByte percent_byte(std::string_view text, size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '%' || !url::valid_escape(text, i)) return {c, i + 1};
    const auto v = static_cast<unsigned char>(hex2(text, i + 1));
    if (v == '%' && i + 4 < text.size() && url::is_hex(static_cast<unsigned char>(text[i + 3])) &&
        url::is_hex(static_cast<unsigned char>(text[i + 4])))
        return {static_cast<unsigned char>(hex2(text, i + 3)), i + 5};
    return {v, i + 3};
}

// The byte at `i` as a part of a JSON escape: read through percent-encoding
// where `Encoded` (the escape was percent-encoded after it was written),
// else as it is.
template <bool Encoded>
DecodedByte escape_byte(std::string_view text, size_t i) {
    if constexpr (Encoded) return percent_byte(text, i);
    return {static_cast<unsigned char>(text[i]), i + 1};
}

// A \u escape at `i`, its backslash and "u" possibly percent-encoded
// (`Encoded`): its UTF-16 unit (-1: none) and where it ends.
template <bool Encoded>
std::pair<int, size_t> u_escape(std::string_view text, size_t i) {
    const DecodedByte backslash = escape_byte<Encoded>(text, i);
    if (backslash.value != '\\' || backslash.end >= text.size()) return {-1, i};
    const DecodedByte u = escape_byte<Encoded>(text, backslash.end);
    const int unit = u.value == 'u' ? hex4(text, u.end) : -1;
    return {unit, u.end + 4};
}

// The bytes that the text's unit at `i` stands for, in a reading where
// percent escapes and JSON escapes are decoded: a JSON escape (a \u escape in
// either case of hex digits, a surrogate pair as one character, a lone
// surrogate as the three bytes no secret holds), else a percent escape, else
// the byte itself. Where `Encoded`, a JSON escape's backslash and the
// character after it may be percent-encoded (JSON text percent-encoded:
// "%5C%2F"); else a JSON escape is as it is, and a percent escape only the
// byte it encodes, a backslash too (percent-encoded text that a JSON writer
// escaped: "%5C\u4e2d" for a backslash and a character past "~").
struct Unit {
    char bytes[4];
    size_t size;
    size_t end;         // where the unit ends in the text
    bool json = false;     // a JSON escape: a backslash and what follows it
    bool encoded = false;  // a JSON escape that a percent escape takes part in
};

template <bool Encoded = true>
Unit decoded_unit(std::string_view text, size_t i) {
    const DecodedByte b = percent_byte(text, i);
    // Unless `Encoded`, only a backslash as it is begins a JSON escape.
    if (b.value != '\\' || b.end >= text.size() || (!Encoded && text[i] != '\\'))
        return {{static_cast<char>(b.value)}, 1, b.end};
    const DecodedByte e = escape_byte<Encoded>(text, b.end);
    char c = static_cast<char>(e.value);
    switch (e.value) {
        case '"': case '\\': case '/': break;
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'u': {
            auto [unit, end] = u_escape<Encoded>(text, i);
            if (unit < 0) return {{'\\'}, 1, b.end};
            auto cp = static_cast<char32_t>(unit);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                const auto [low, low_end] = u_escape<Encoded>(text, end);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
                    end = low_end;
                }
            }
            std::string utf8;
            append_utf8(utf8, cp);
            // As it is: "\u" and four hex digits, or two of them for a pair.
            const size_t plain = cp > 0xFFFF ? 12 : 6;
            Unit u{{}, utf8.size(), end, true, end - i != plain};
            std::copy(utf8.begin(), utf8.end(), u.bytes);
            return u;
        }
        default: return {{'\\'}, 1, b.end};
    }
    return {{c}, 1, e.end, true, e.end - i != 2};
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_line_break(char c) { return c == '\r' || c == '\n'; }

}  // namespace

// The automaton also knows what begins an escape ("%", "\") and the scheme
// of a Basic header ("basic" in any case) as triggers: the text is searched
// for nothing beforehand, the decoded reading runs apart from the text's own
// only from its first escape on (what came before it reads as it is), and
// bytes that start neither a spelling nor a trigger are passed over in a
// tight loop while no run is inside one.
//
// A third reading decodes percent escapes alone, a backslash being only a
// backslash there: a secret that holds a backslash before a letter that JSON
// would read as an escape ("ab\ncd"), percent-encoded as URL encoders write
// it ("ab%5Cncd"), is found there. It differs from the text's own reading
// only from the first percent escape on, and from the decoded reading only
// from the first JSON escape on: it runs from the later of the two, a copy of
// the reading it was one with until then, so that texts that hold escapes
// of one kind only (JSON texts, URLs) cost no more.
//
// A fourth reading takes the escapes the other way round: percent-encoded
// text that a JSON writer escaped, where JSON escapes are decoded and a
// percent escape stands only for its byte, a backslash too (a secret
// "Key9\中x" as "Key9%5C\u4e2dx": the decoded reading reads "%5C\" as one
// escaped backslash). It differs from the decoded reading only from a JSON
// escape that a percent escape takes part in there, and runs from the first
// such escape on, a copy of the decoded reading until then.
class SpellingMatcher::Automaton {
    // A state is the byte offset of its row in the table, and a byte's class
    // the byte offset of its column, so that a step is one load at their sum.
    using Row = uint32_t;

public:
    explicit Automaton(const std::vector<std::string>& spellings) {
        // The scheme of a Basic header in each case of its letters.
        std::vector<std::pair<std::string, uint8_t>> triggers = {{"%", kEscape}, {"\\", kEscape}};
        for (unsigned cases = 0; cases < 32; ++cases) {
            std::string scheme = "basic";
            for (size_t k = 0; k < scheme.size(); ++k)
                if (cases & (1u << k)) scheme[k] = static_cast<char>(scheme[k] - 'a' + 'A');
            triggers.emplace_back(std::move(scheme), kScheme);
        }
        size_t classes = 1;  // class 0: a byte no spelling holds
        auto classify = [&](std::string_view s) {
            for (char b : s) {
                auto& c = class_of_[fold(static_cast<unsigned char>(b))];
                if (c == 0) c = static_cast<uint8_t>(classes++);
            }
        };
        for (const std::string& s : spellings) classify(s);
        for (const auto& [t, kind] : triggers) classify(t);
        class_of_['+'] = class_of_[' '];
        width_ = classes;
        add_state(0);
        for (const std::string& s : spellings) add_spelling(s, 0);
        for (const auto& [t, kind] : triggers) add_spelling(t, kind);
        complete();
        put_matches_last();
        for (int b = 0; b < 256; ++b) column_[b] = static_cast<uint16_t>(class_of_[b] * sizeof(Row));
        for (int b = 0; b < 256; ++b) passed_over_[b] = step(0, static_cast<unsigned char>(b)) == 0;
        ring_mask_ = 1;
        while (ring_mask_ < max_len_) ring_mask_ <<= 1;
        --ring_mask_;
    }

    // The spans of every spelling found, merged where they overlap or touch.
    std::vector<Span> find(std::string_view text) const {
        std::vector<Span> spans;
        scan(text, true, spans);
        return merged(std::move(spans));
    }

    // The most bytes a spelling takes in a text: every byte in its longest
    // escape.
    size_t reach() const { return kUnitBytes * max_len_; }

    // What the matcher holds, in bytes.
    size_t bytes() const {
        return sizeof(*this) + next_.capacity() * sizeof(Row) + longest_.capacity() * sizeof(uint32_t) +
               trigger_.capacity();
    }

private:
    static constexpr uint32_t kNone = UINT32_MAX;  // while building: no move yet
    static constexpr uint8_t kEscape = 1, kScheme = 2;  // triggers

    // A decoded reading of the text as the automaton runs over it: its state,
    // where its next unit begins in the text, and where each of its last
    // bytes began there.
    struct DecodedRun {
        Row state = 0;
        size_t next = 0;
        size_t count = 0;
        std::vector<size_t> starts;
    };

    // What a scan keeps beside the text's own state.
    struct Scan {
        DecodedRun decoded;
        DecodedRun percent;           // the reading through percent escapes alone
        DecodedRun outer;             // JSON escapes over percent escapes
        bool apart = false;           // the decoded reading runs apart
        bool percent_apart = false;   // and the percent reading apart from both
        bool outer_apart = false;     // and the fourth reading apart from the decoded one
        bool json_met = false;        // a JSON escape has been read
        bool percent_met = false;     // a percent escape has been read
        size_t credentials_end = 0;   // where the last Basic credentials read end
        bool credentials;             // Basic credentials are read
    };

    // Feeds the decoded reading the unit `u` at `i`. At the first JSON
    // escape, once a percent escape has been read (or in this one), the
    // percent reading goes on from there apart from the decoded one, which
    // it was until then; at the first JSON escape that a percent escape takes
    // part in, the fourth reading does.
    void feed_decoded(Scan& scan, const Unit& u, size_t i, std::vector<Span>& spans) const {
        if (u.json && !scan.percent_apart) {
            scan.json_met = true;
            if (scan.percent_met || u.encoded) {
                scan.percent = scan.decoded;
                scan.percent_apart = true;
            }
        }
        if (u.encoded && !scan.outer_apart) {
            scan.outer = scan.decoded;
            scan.outer.next = i;
            scan.outer_apart = true;
        }
        feed(scan.decoded, std::string_view(u.bytes, u.size), i, u.end, spans);
    }

    // Feeds the fourth reading what the escape at `i` stands for there, once
    // that reading runs apart and has reached `i`: `decoded`, the decoded
    // reading's unit at `i` when it read one, is the same where no percent
    // escape took part in it.
    void feed_outer(Scan& scan, std::string_view text, size_t i, const Unit* decoded,
                    std::vector<Span>& spans) const {
        if (!scan.outer_apart || i < scan.outer.next) return;
        const Unit u = decoded && text[i] == '\\' && !decoded->encoded ? *decoded : decoded_unit<false>(text, i);
        feed(scan.outer, std::string_view(u.bytes, u.size), i, u.end, spans);
    }

    // `run` goes apart from the text's own reading at `i`, where that was at
    // `before`: what came before reads as it is, each character its own start.
    void begin_run(DecodedRun& run, Row before, size_t i) const {
        run.state = before;
        run.count = i;
        run.starts.resize(ring_mask_ + 1);
        for (size_t k = i > ring_mask_ ? i - ring_mask_ - 1 : 0; k < i; ++k) run.starts[k & ring_mask_] = k;
    }

    // A percent escape at `i` of the text, whose own reading was at `before`.
    // At the first, once a JSON escape has been read, the percent reading
    // goes on from there apart from the text's own, which it was until then.
    void met_percent(Scan& scan, std::string_view text, size_t i, Row before) const {
        if (scan.percent_met || !url::valid_escape(text, i)) return;
        scan.percent_met = true;
        if (!scan.json_met || scan.percent_apart) return;
        begin_run(scan.percent, before, i);
        scan.percent.next = i;
        scan.percent_apart = true;
    }

    // Feeds the percent reading what the text's unit at `i` stands for, once
    // that reading runs apart and has reached `i`.
    void feed_percent(Scan& scan, std::string_view text, size_t i, std::vector<Span>& spans) const {
        if (!scan.percent_apart || i < scan.percent.next) return;
        const DecodedByte b = percent_byte(text, i);
        const char c = static_cast<char>(b.value);
        feed(scan.percent, std::string_view(&c, 1), i, b.end, spans);
    }

    // Steps `run` over `bytes`, which the text's [from, to) stands for. Kept
    // in the loops that call it for every byte.
    __attribute__((always_inline)) void feed(DecodedRun& run, std::string_view bytes, size_t from, size_t to, std::vector<Span>& spans) const {
        for (char b : bytes) {
            run.starts[run.count++ & ring_mask_] = from;
            run.state = step(run.state, static_cast<unsigned char>(b));
            if (run.state >= first_match_) {
                if (const uint32_t longest = longest_[index(run.state)])
                    spans.push_back({run.starts[(run.count - longest) & ring_mask_], to});
            }
        }
        run.next = to;
    }

    // The spans found in `text` added to `spans`, unmerged; `credentials`:
    // Basic credentials are decoded and searched too.
    void scan(std::string_view text, bool credentials, std::vector<Span>& spans) const {
        Scan scan;
        scan.credentials = credentials;
        const auto* const bytes = reinterpret_cast<const unsigned char*>(text.data());
        const size_t n = text.size();
        Row raw = 0;
        for (size_t i = 0; i < n; ++i) {
            if (!scan.apart) {
                // The text's own run alone, until it ends something.
                Row before = 0;
                i = run_until_match(bytes, i, n, raw, before);
                if (i == n) break;
                matched(text, i, before, raw, scan, spans);
                continue;
            }
            if (raw == 0 && scan.decoded.state == 0 && scan.percent.state == 0 && scan.outer.state == 0) {
                while (i < n && passed_over_[bytes[i]]) ++i;
                if (i == n) break;
            }
            const Row before = raw;
            raw = step(raw, bytes[i]);
            if (raw >= first_match_) matched(text, i, before, raw, scan, spans);
            // Most bytes begin no escape and stand for themselves.
            const bool plain = bytes[i] != '%' && bytes[i] != '\\';
            if (bytes[i] == '%') met_percent(scan, text, i, before);
            Unit unit;
            const Unit* decoded = nullptr;  // the decoded reading's unit at i
            if (i >= scan.decoded.next) {
                if (plain) {
                    feed(scan.decoded, text.substr(i, 1), i, i + 1, spans);
                } else {
                    unit = decoded_unit(text, i);
                    decoded = &unit;
                    feed_decoded(scan, unit, i, spans);
                }
            }
            if (scan.percent_apart && i >= scan.percent.next) {
                if (plain)
                    feed(scan.percent, text.substr(i, 1), i, i + 1, spans);
                else
                    feed_percent(scan, text, i, spans);
            }
            if (scan.outer_apart && i >= scan.outer.next) {
                if (plain)
                    feed(scan.outer, text.substr(i, 1), i, i + 1, spans);
                else
                    feed_outer(scan, text, i, decoded, spans);
            }
        }
    }

    // Steps `state` over the text from byte `i` on, passing over what starts
    // nothing while no spelling is begun, up to the byte that reaches a
    // state ending a spelling or a trigger (`before`: the state it was
    // reached from); `n` when none does. The hot loop of masking: what it
    // reads is kept in registers.
    size_t run_until_match(const unsigned char* bytes, size_t i, size_t n, Row& state, Row& before) const {
        const char* const table = reinterpret_cast<const char*>(next_.data());
        const uint16_t* const column = column_.data();
        const bool* const passed_over = passed_over_.data();
        const Row first_match = first_match_;
        Row s = state, from = 0;
        for (; i < n; ++i) {
            if (s == 0) {
                while (i < n && passed_over[bytes[i]]) ++i;
                if (i == n) break;
            }
            from = s;
            s = load_row(table + column[bytes[i]] + s);
            if (s >= first_match) break;
        }
        state = s;
        before = from;
        return i;
    }

    // The text's own run reached `state`, which ends a spelling or a
    // trigger, at byte `i` (from `before`).
    __attribute__((noinline)) void matched(std::string_view text, size_t i, Row before, Row state, Scan& scan,
                                           std::vector<Span>& spans) const {
        if (const uint32_t longest = longest_[index(state)]) spans.push_back({i + 1 - longest, i + 1});
        const uint8_t trigger = trigger_[index(state)];
        if ((trigger & kEscape) && !scan.apart && (text[i] == '%' || text[i] == '\\')) {
            const Unit u = decoded_unit(text, i);
            if (u.end > i + 1) {
                // The first escape: what came before it reads as it is, and
                // the escape is read decoded.
                scan.apart = true;
                begin_run(scan.decoded, before, i);
                if (text[i] == '%') scan.percent_met = true;
                feed_decoded(scan, u, i, spans);
                feed_percent(scan, text, i, spans);
                feed_outer(scan, text, i, &u, spans);
            }
        }
        if ((trigger & kScheme) && scan.credentials && i >= 4 && i - 4 >= scan.credentials_end)
            scan.credentials_end = basic_credentials(text, i + 1, spans);
    }

    // Past the blanks and tabs at `at`, and past line breaks that blanks
    // follow (a folded line), all read through escapes; `at` when there are
    // none.
    static size_t past_folding_space(std::string_view text, size_t at) {
        size_t end = at;
        for (size_t p = at; p < text.size();) {
            const Unit u = decoded_unit(text, p);
            if (u.size != 1 || !(is_blank(u.bytes[0]) || is_line_break(u.bytes[0]))) break;
            p = u.end;
            if (is_blank(u.bytes[0])) end = p;
        }
        return end;
    }

    // After a Basic authorization's scheme (ending before `at`), its
    // separator and its base64 credentials, whose span is added when what
    // they decode to holds a known secret, whoever the user. Both are read
    // through escapes (decoded_unit): the separator is blanks, tabs and line
    // breaks, or a run of "+" as form encoding writes blanks; the credentials
    // may be folded over lines (a line break followed by blanks). Returns
    // where the reading stopped, so that no byte is read as credentials
    // twice.
    size_t basic_credentials(std::string_view text, size_t at, std::vector<Span>& spans) const {
        const size_t n = text.size();
        const size_t scheme_end = at;
        if (at < n && text[at] == '+') {
            while (at < n && text[at] == '+') ++at;
        } else {
            at = past_folding_space(text, at);
        }
        if (at == scheme_end) return at;
        const size_t begin = at;
        std::string decoded;
        uint32_t bits = 0;
        int held = 0;
        while (at < n) {
            const char c = text[at];
            const Unit u = c == '%' || c == '\\' ? decoded_unit(text, at) : Unit{{c}, 1, at + 1};
            if (u.size == 1 && is_line_break(u.bytes[0])) {
                // A folded line goes on with the credentials.
                const size_t next = past_folding_space(text, at);
                if (next == at || next == n) break;
                const Unit after = decoded_unit(text, next);
                if (after.size != 1 || (b64_value(after.bytes[0]) < 0 && after.bytes[0] != '=')) break;
                at = next;
                continue;
            }
            const int v = u.size == 1 ? b64_value(u.bytes[0]) : -1;
            if (v < 0) break;
            bits = ((bits << 6) | static_cast<uint32_t>(v)) & 0xFFF;
            held += 6;
            if (held >= 8) {
                held -= 8;
                decoded += static_cast<char>((bits >> held) & 0xFF);
            }
            at = u.end;
        }
        for (Unit u; at < n && (u = decoded_unit(text, at)).size == 1 && u.bytes[0] == '=';) at = u.end;
        if (decoded.empty()) return at;
        std::vector<Span> inside;
        scan(decoded, false, inside);
        if (!inside.empty()) spans.push_back({begin, at});
        return at;
    }

    // Form encoding writes a blank as "+": the two are one character here.
    static unsigned char fold(unsigned char b) { return b == '+' ? ' ' : b; }

    static Row load_row(const char* at) {
        Row row;
        std::memcpy(&row, at, sizeof row);
        return row;
    }
    Row step(Row state, unsigned char b) const {
        return load_row(reinterpret_cast<const char*>(next_.data()) + column_[b] + state);
    }
    // The number of the state whose row begins at `state`.
    size_t index(Row state) const { return state / (width_ * sizeof(Row)); }

    // While building, states are numbered and the table holds numbers.
    size_t slot(uint32_t state, unsigned char b) const { return state * width_ + class_of_[b]; }

    void add_state(uint32_t depth) {
        next_.resize(next_.size() + width_, kNone);
        depth_.push_back(depth);
        longest_.push_back(0);
        trigger_.push_back(0);
    }

    // A spelling (`trigger` 0) or a trigger.
    void add_spelling(std::string_view s, uint8_t trigger) {
        uint32_t state = 0;
        for (char b : s) {
            const size_t at = slot(state, static_cast<unsigned char>(b));
            if (next_[at] == kNone) {
                next_[at] = static_cast<uint32_t>(depth_.size());
                add_state(depth_[state] + 1);
            }
            state = next_[at];
        }
        if (trigger) {
            trigger_[state] |= trigger;
            return;
        }
        longest_[state] = depth_[state];
        max_len_ = std::max(max_len_, s.size());
    }

    // Breadth first: each state's missing moves become those of its longest
    // proper suffix that is a state, its longest spelling the longer of its
    // own and that suffix's, and its triggers its own and that suffix's.
    void complete() {
        std::vector<uint32_t> suffix(depth_.size(), 0), queue;
        for (size_t c = 0; c < width_; ++c) {
            uint32_t& to = next_[c];
            if (to == kNone)
                to = 0;
            else
                queue.push_back(to);
        }
        for (size_t k = 0; k < queue.size(); ++k) {
            const uint32_t s = queue[k];
            longest_[s] = std::max(longest_[s], longest_[suffix[s]]);
            trigger_[s] |= trigger_[suffix[s]];
            for (size_t c = 0; c < width_; ++c) {
                uint32_t& to = next_[s * width_ + c];
                const uint32_t fallback = next_[suffix[s] * width_ + c];
                if (to == kNone) {
                    to = fallback;
                } else {
                    suffix[to] = fallback;
                    queue.push_back(to);
                }
            }
        }
    }

    // Renumbers the states so that those ending a spelling or a trigger come
    // last, a comparison then telling them without a load, and turns the
    // numbers in the table into rows.
    void put_matches_last() {
        const size_t count = longest_.size();
        const size_t row_bytes = width_ * sizeof(Row);
        if (count * row_bytes > UINT32_MAX) throw std::length_error("more spellings than a matcher holds");
        auto ends_something = [&](size_t s) { return longest_[s] != 0 || trigger_[s] != 0; };
        std::vector<uint32_t> id(count);
        uint32_t next_id = 0;
        for (size_t s = 0; s < count; ++s)
            if (!ends_something(s)) id[s] = next_id++;
        first_match_ = static_cast<Row>(next_id * row_bytes);
        for (size_t s = 0; s < count; ++s)
            if (ends_something(s)) id[s] = next_id++;
        std::vector<Row> next(next_.size());
        std::vector<uint32_t> longest(count);
        std::vector<uint8_t> trigger(count);
        for (size_t s = 0; s < count; ++s) {
            longest[id[s]] = longest_[s];
            trigger[id[s]] = trigger_[s];
            for (size_t c = 0; c < width_; ++c)
                next[id[s] * width_ + c] = static_cast<Row>(id[next_[s * width_ + c]] * row_bytes);
        }
        next_ = std::move(next);
        longest_ = std::move(longest);
        trigger_ = std::move(trigger);
        depth_.clear();
    }

    static std::vector<Span> merged(std::vector<Span> spans) {
        if (spans.size() < 2) return spans;
        std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
        std::vector<Span> out{spans.front()};
        for (const Span& s : spans) {
            if (s.begin <= out.back().end)
                out.back().end = std::max(out.back().end, s.end);
            else
                out.push_back(s);
        }
        return out;
    }

    std::array<uint8_t, 256> class_of_{};
    std::array<uint16_t, 256> column_{};   // a byte's class, as the offset of its column
    std::array<bool, 256> passed_over_{};  // starts no spelling and no trigger
    size_t width_ = 0;                     // classes: the entries of a row
    std::vector<Row> next_;                // at row + column: the next state's row
    std::vector<uint32_t> depth_;          // while building: bytes from the root
    std::vector<uint32_t> longest_;        // by state number: the longest spelling ending there; 0: none
    std::vector<uint8_t> trigger_;         // by state number: the triggers ending there
    Row first_match_ = 0;                  // states from here on end a spelling or a trigger
    size_t max_len_ = 0;                   // of the spellings
    size_t ring_mask_ = 0;
};

SpellingMatcher::SpellingMatcher(const std::vector<std::string>& spellings)
    : automaton_(std::make_unique<const Automaton>(spellings)) {}

SpellingMatcher::~SpellingMatcher() = default;

std::vector<Span> SpellingMatcher::find(std::string_view text) const { return automaton_->find(text); }

size_t SpellingMatcher::reach() const { return automaton_->reach(); }

size_t SpellingMatcher::bytes() const { return sizeof(*this) + automaton_->bytes(); }

}  // namespace orv::core
