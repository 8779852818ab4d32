#include "orv_core/core/text/secrets.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <pthread.h>

#include "orv_core/core/text/base64.hpp"
#include "orv_core/core/text/text.hpp"
#include "orv_core/core/text/url.hpp"

namespace orv::core {

namespace {

// A URL's user information is masked exactly when the URL ends within this
// many bytes after a cut: browsers and sitemaps take URLs of up to 2,048
// characters. A longer one is masked from its user information's start.
constexpr size_t kUrlReach = 2048;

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

// A \u escape at `i`, its backslash and "u" possibly percent-encoded: its
// UTF-16 unit (-1: none) and where it ends.
std::pair<int, size_t> u_escape(std::string_view text, size_t i) {
    const DecodedByte backslash = percent_byte(text, i);
    if (backslash.value != '\\' || backslash.end >= text.size()) return {-1, i};
    const DecodedByte u = percent_byte(text, backslash.end);
    const int unit = u.value == 'u' ? hex4(text, u.end) : -1;
    return {unit, u.end + 4};
}

// The bytes that the text's unit at `i` stands for, in a reading where
// percent escapes and JSON escapes are decoded: a JSON escape, its backslash
// and the character after it possibly percent-encoded (a \u escape in
// either case of hex digits, a surrogate pair as one character, a lone
// surrogate as the three bytes no secret holds), else a percent escape, else
// the byte itself.
struct Unit {
    char bytes[4];
    size_t size;
    size_t end;  // where the unit ends in the text
};

Unit decoded_unit(std::string_view text, size_t i) {
    const DecodedByte b = percent_byte(text, i);
    if (b.value != '\\' || b.end >= text.size()) return {{static_cast<char>(b.value)}, 1, b.end};
    const DecodedByte e = percent_byte(text, b.end);
    char c = static_cast<char>(e.value);
    switch (e.value) {
        case '"': case '\\': case '/': break;
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'u': {
            auto [unit, end] = u_escape(text, i);
            if (unit < 0) return {{'\\'}, 1, b.end};
            auto cp = static_cast<char32_t>(unit);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                const auto [low, low_end] = u_escape(text, end);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
                    end = low_end;
                }
            }
            std::string utf8;
            append_utf8(utf8, cp);
            Unit u{{}, utf8.size(), end};
            std::copy(utf8.begin(), utf8.end(), u.bytes);
            return u;
        }
        default: return {{'\\'}, 1, b.end};
    }
    return {{c}, 1, e.end};
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_line_break(char c) { return c == '\r' || c == '\n'; }

// Finds every spelling of the known secrets in a text in one pass: an
// Aho-Corasick automaton over the spellings (a full transition table over
// classes of bytes), run in the same loop over the text as it is and over
// its decoded reading, where percent escapes and JSON escapes stand for
// what they encode, so that a secret is found however an encoder escaped its
// characters. The credentials of a Basic authorization header are decoded
// and searched as well.
//
// The automaton also knows what begins an escape ("%", "\") and the scheme
// of a Basic header ("basic" in any case) as triggers: the text is searched
// for nothing beforehand, the decoded reading runs apart from the text's own
// only from its first escape on (what came before it reads as it is), and
// bytes that start neither a spelling nor a trigger are passed over in a
// tight loop while neither run is inside one.
//
// A state is the byte offset of its row in the table, and a byte's class
// the byte offset of its column, so that a step is one load at their sum.
using Row = uint32_t;

class SpellingMatcher {
public:
    explicit SpellingMatcher(const std::vector<std::string>& spellings) {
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
        bool apart = false;           // the decoded reading runs apart
        size_t credentials_end = 0;   // where the last Basic credentials read end
        bool credentials;             // Basic credentials are read
    };

    // Steps `run` over `bytes`, which the text's [from, to) stands for.
    void feed(DecodedRun& run, std::string_view bytes, size_t from, size_t to, std::vector<Span>& spans) const {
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
            if (raw == 0 && scan.decoded.state == 0) {
                while (i < n && passed_over_[bytes[i]]) ++i;
                if (i == n) break;
            }
            const Row before = raw;
            raw = step(raw, bytes[i]);
            if (raw >= first_match_) matched(text, i, before, raw, scan, spans);
            if (i >= scan.decoded.next) {
                // Most bytes begin no escape and stand for themselves.
                if (bytes[i] != '%' && bytes[i] != '\\') {
                    feed(scan.decoded, text.substr(i, 1), i, i + 1, spans);
                } else {
                    const Unit u = decoded_unit(text, i);
                    feed(scan.decoded, std::string_view(u.bytes, u.size), i, u.end, spans);
                }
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
                DecodedRun& d = scan.decoded;
                scan.apart = true;
                d.state = before;
                d.count = i;
                d.starts.resize(ring_mask_ + 1);
                for (size_t k = i > ring_mask_ ? i - ring_mask_ - 1 : 0; k < i; ++k) d.starts[k & ring_mask_] = k;
                feed(d, std::string_view(u.bytes, u.size), i, u.end, spans);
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

// The matcher that masking reads, replaced by each registration that changes
// the spellings. Readers take no lock: each counts itself, while it reads, in
// one of two counters, the one the epoch's parity names. A registration
// publishes the new matcher, begins a new epoch and frees the old matcher
// once the counter of the epoch past has come back to zero: every reader
// that began afterwards found the new one. Readers never wait, so that wait
// lasts as long as the maskings under way, and the old matcher is gone when
// the registration returns.
class Publication {
public:
    // The matcher to read, held while the reading lasts.
    class Reading {
    public:
        explicit Reading(const Publication& p) {
            // Nothing known yet: no matcher to hold.
            if (!p.current_.load()) return;
            counter_ = &p.enter();
            matcher = p.current_.load();
        }
        ~Reading() {
            if (counter_) counter_->fetch_sub(1);
        }
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;

        const SpellingMatcher* matcher = nullptr;  // none while nothing is known

    private:
        std::atomic<uint32_t>* counter_ = nullptr;
    };

    ~Publication() { current_.store(nullptr); }

    // Writers only, one at a time.
    void publish(std::unique_ptr<const SpellingMatcher> matcher) {
        current_.store(matcher.get());
        const uint32_t past = epoch_.fetch_add(1) & 1;
        while (readers_[past].load() != 0) std::this_thread::yield();
        owned_ = std::move(matcher);
    }

    size_t held_bytes() const { return owned_ ? owned_->bytes() : 0; }

    // In a child just forked, whose only thread reads nothing: the readers
    // counted were other threads of its parent, which never end there.
    void forget_readers() {
        for (auto& c : readers_) c.store(0);
    }

private:
    std::atomic<uint32_t>& enter() const {
        for (;;) {
            const uint32_t epoch = epoch_.load();
            std::atomic<uint32_t>& counter = readers_[epoch & 1];
            counter.fetch_add(1);
            if (epoch_.load() == epoch) return counter;
            counter.fetch_sub(1);
        }
    }

    std::atomic<const SpellingMatcher*> current_{nullptr};
    mutable std::atomic<uint32_t> epoch_{0};
    mutable std::array<std::atomic<uint32_t>, 2> readers_{};
    std::unique_ptr<const SpellingMatcher> owned_;  // current_
};

void append_u_escape(std::string& out, unsigned unit, bool upper_hex) {
    const char* digits = upper_hex ? "0123456789ABCDEF" : "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 15];
}

// The text inside a JSON string: `ascii_only` as the interpreter's json.dumps
// writes it by default (every character past "~" escaped), otherwise with
// only the quote, the backslash and the control characters escaped.
std::string json_escaped(std::string_view text, bool ascii_only, bool upper_hex) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const Utf8Char ch = utf8_char_at(text, i);
        const char32_t c = ch.cp;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || (ascii_only && c > 0x7E && c <= 0xFFFF)) {
                    append_u_escape(out, c, upper_hex);
                } else if (ascii_only && c > 0xFFFF) {
                    append_u_escape(out, 0xD800 + ((c - 0x10000) >> 10), upper_hex);
                    append_u_escape(out, 0xDC00 + ((c - 0x10000) & 0x3FF), upper_hex);
                } else {
                    out.append(text, i, ch.size);
                }
        }
        i += ch.size;
    }
    return out;
}

// Base64 without its padding (which says nothing), in the standard alphabet
// or the URL-safe one.
std::string unpadded_base64(std::string_view bytes, bool url_safe) {
    std::string b64 = b64encode(bytes);
    b64.erase(b64.find_last_not_of('=') + 1);
    if (url_safe)
        for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return b64;
}

// `secret`, its JSON-escaped forms and its base64 texts; nothing when it is
// no secret.
void add_secret(std::string_view secret, std::vector<std::string>& spellings) {
    if (code_points(secret) < kMinSecretChars || secret == "none") return;
    spellings.emplace_back(secret);
    for (bool ascii_only : {true, false})
        for (bool upper_hex : {false, true}) spellings.push_back(json_escaped(secret, ascii_only, upper_hex));
    for (bool url_safe : {false, true}) spellings.push_back(unpadded_base64(secret, url_safe));
}

void add_secret_as_written_and_decoded(std::string_view secret, std::vector<std::string>& spellings) {
    add_secret(secret, spellings);
    add_secret(url::percent_decoded(secret), spellings);
}

// Where byte `cut` of a text lies once `found` is masked; a span the cut
// splits is shown whole, as its "***".
size_t position_once_masked(const std::vector<Span>& found, size_t cut) {
    size_t added = 0, removed = 0;
    for (const Span& s : found) {
        if (s.begin >= cut) break;
        added += 3;
        if (s.end > cut) return s.begin + added - removed;
        removed += s.end - s.begin;
    }
    return cut + added - removed;
}

}  // namespace

// The secrets in the order of their last registration, each with its
// spellings, and the spellings they hold together, each counted once.
class KnownSecrets::State {
public:
    explicit State(size_t budget) : budget_(std::min(budget, kKnownSpellingBytes)) {}

    // Counts the secret named `key` as just registered; false when it is not
    // known.
    bool renew(std::string_view key) {
        const auto known = by_key_.find(key);
        if (known == by_key_.end()) return false;
        order_.splice(order_.end(), order_, known->second);
        return true;
    }

    // Registers the secret named `key`, not known, with its spellings.
    void add(std::string key, std::vector<std::string> spellings) {
        std::sort(spellings.begin(), spellings.end());
        spellings.erase(std::unique(spellings.begin(), spellings.end()), spellings.end());
        if (spellings.empty()) return;
        bool changed = false;
        for (const std::string& s : spellings)
            if (uses_[s]++ == 0) bytes_ += s.size(), changed = true;
        order_.push_back({std::move(key), std::move(spellings)});
        by_key_.emplace(order_.back().key, std::prev(order_.end()));
        // The secret just registered is kept whatever its size: a secret the
        // operator configured is never shown for being long.
        while (bytes_ > budget_ && order_.size() > 1) changed |= forget_oldest();
        if (changed) publication_.publish(std::make_unique<const SpellingMatcher>(all_spellings()));
    }

    size_t held_bytes() const {
        size_t bytes = publication_.held_bytes();
        for (const Secret& s : order_)
            for (const std::string& spelling : s.spellings) bytes += spelling.size();
        return bytes;
    }

    Publication& publication() { return publication_; }
    const Publication& publication() const { return publication_; }

private:
    struct Secret {
        std::string key;
        std::vector<std::string> spellings;
    };

    // Forgets the secret registered least recently; whether a spelling went
    // with it.
    bool forget_oldest() {
        bool changed = false;
        for (const std::string& s : order_.front().spellings) {
            auto use = uses_.find(s);
            if (--use->second == 0) bytes_ -= s.size(), uses_.erase(use), changed = true;
        }
        by_key_.erase(order_.front().key);
        order_.pop_front();
        return changed;
    }

    // In the order of registration: each secret's spellings, which share
    // most of their bytes, become neighbouring states.
    std::vector<std::string> all_spellings() const {
        std::vector<std::string> all;
        all.reserve(uses_.size());
        std::unordered_set<std::string_view> taken;
        for (const Secret& secret : order_)
            for (const std::string& s : secret.spellings)
                if (taken.insert(s).second) all.push_back(s);
        return all;
    }

    const size_t budget_;
    std::list<Secret> order_;  // least recently registered first
    std::unordered_map<std::string_view, std::list<Secret>::iterator> by_key_;
    std::unordered_map<std::string, size_t> uses_;  // spelling -> secrets holding it
    size_t bytes_ = 0;                              // of the spellings held, each once
    Publication publication_;
};

KnownSecrets::KnownSecrets(size_t spelling_bytes) : state_(std::make_unique<State>(spelling_bytes)) {}
KnownSecrets::~KnownSecrets() = default;

void KnownSecrets::add_known_secret(std::string_view secret) {
    std::string key = "secret " + std::string(secret);
    if (state_->renew(key)) return;  // a look-up's token, every time
    std::vector<std::string> spellings;
    add_secret_as_written_and_decoded(secret, spellings);
    state_->add(std::move(key), std::move(spellings));
}

void KnownSecrets::add_url_credentials(std::string_view url) {
    const url::Credentials c = url::split_configured_url(url).credentials;
    if (c.user_info.empty()) return;
    std::string key = "credentials " + c.user_info;
    if (state_->renew(key)) return;
    std::vector<std::string> spellings;
    add_secret_as_written_and_decoded(c.user_info, spellings);
    if (c.has_password) {
        const size_t colon = c.user_info.find(':');
        add_secret_as_written_and_decoded(std::string_view(c.user_info).substr(colon + 1), spellings);
    }
    // Clients send them percent-decoded; a user without a password as "user:".
    const std::string user_pass = c.user + ":" + c.password;
    if (code_points(user_pass) >= kMinSecretChars) spellings.push_back(unpadded_base64(user_pass, false));
    state_->add(std::move(key), std::move(spellings));
}

size_t KnownSecrets::mask_reach() const {
    const Publication::Reading r(state_->publication());
    return std::max(kUrlReach, r.matcher ? r.matcher->reach() : 0);
}

std::string KnownSecrets::masked_head(std::string_view head, size_t cut, bool whole) const {
    std::vector<Span> found;
    {
        const Publication::Reading r(state_->publication());
        if (r.matcher) found = r.matcher->find(head);
    }
    // The secrets first, everywhere in the head: what is left of a URL
    // decides where its user information ends.
    std::string once;
    std::string_view text = head;
    if (!found.empty()) {
        once = replace_spans(head, found, "***");
        text = once;
        cut = position_once_masked(found, cut);
    }
    std::vector<Span> urls = url::user_info_spans(text, cut, whole);
    while (!urls.empty() && urls.back().begin >= cut) urls.pop_back();
    const size_t end = urls.empty() ? cut : std::max(cut, urls.back().end);
    return replace_spans(text.substr(0, end), urls, "***");
}

size_t KnownSecrets::held_bytes() const { return state_->held_bytes(); }
void KnownSecrets::after_fork_in_child() { state_->publication().forget_readers(); }

KnownSecrets& known_secrets() {
    static KnownSecrets* process = [] {
        auto* s = new KnownSecrets();  // read until the process ends
        pthread_atfork(nullptr, nullptr, [] { known_secrets().after_fork_in_child(); });
        return s;
    }();
    return *process;
}

void add_known_secret(std::string_view secret) { known_secrets().add_known_secret(secret); }
void add_url_credentials(std::string_view url) { known_secrets().add_url_credentials(url); }
size_t mask_reach() { return known_secrets().mask_reach(); }
std::string masked_head(std::string_view head, size_t cut, bool whole) {
    return known_secrets().masked_head(head, cut, whole);
}
std::string masked(std::string_view text) { return masked_head(text, text.size(), true); }

}  // namespace orv::core
