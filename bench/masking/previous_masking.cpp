#include <algorithm>
#include <array>
#include <cstdint>

#include "orv_core/core/text/base64.hpp"
#include "orv_core/core/text/secrets.hpp"
#include "orv_core/core/text/url.hpp"
#include "previous_masking.hpp"

using namespace orv::core;

namespace previous {

class Matcher {
public:
    explicit Matcher(const std::vector<std::string>& spellings) {
        size_t classes = 1;  // class 0: a byte no spelling holds
        for (const std::string& s : spellings)
            for (char b : s) {
                auto& c = class_of_[fold(static_cast<unsigned char>(b))];
                if (c == 0) c = static_cast<uint8_t>(classes++);
            }
        class_of_['+'] = class_of_[' '];
        while ((size_t{1} << shift_) < classes) ++shift_;
        add_state(0);
        for (const std::string& s : spellings) add_spelling(s);
        complete();
        put_matches_last();
        for (int b = 0; b < 256; ++b) passed_over_[b] = b != '%' && step(0, static_cast<unsigned char>(b)) == 0;
        ring_mask_ = 1;
        while (ring_mask_ < max_len_) ring_mask_ <<= 1;
        --ring_mask_;
    }

    // The spans of every spelling found, merged where they overlap or touch.
    std::vector<Span> find(std::string_view text) const {
        std::vector<Span> spans;
        const bool encoded = text.find('%') != std::string_view::npos;
        // Where each of the decoded view's last characters began in the text.
        std::vector<size_t> starts(encoded ? ring_mask_ + 1 : 0);
        uint32_t raw = 0, decoded = 0;
        size_t next_decoded = 0, count = 0;
        const size_t n = text.size();
        for (size_t i = 0; i < n; ++i) {
            if (raw == 0 && decoded == 0) {
                // No spelling begun: what starts none cannot be part of one.
                while (i < n && passed_over_[static_cast<unsigned char>(text[i])]) ++i;
                if (i == n) break;
            }
            raw = step(raw, static_cast<unsigned char>(text[i]));
            if (raw >= first_match_) spans.push_back({i + 1 - longest_[raw], i + 1});
            if (!encoded || i < next_decoded) continue;
            auto c = static_cast<unsigned char>(text[i]);
            next_decoded = i + 1;
            if (url::valid_escape(text, i)) {
                c = static_cast<unsigned char>(url::hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                                               url::hex_value(static_cast<unsigned char>(text[i + 2])));
                next_decoded = i + 3;
            }
            starts[count++ & ring_mask_] = i;
            decoded = step(decoded, c);
            if (decoded >= first_match_)
                spans.push_back({starts[(count - longest_[decoded]) & ring_mask_], next_decoded});
        }
        return merged(std::move(spans));
    }

    // The most bytes a spelling takes in a text: every byte percent-encoded.
    size_t reach() const { return 3 * max_len_; }

private:
    static constexpr uint32_t kNone = UINT32_MAX;

    // Form encoding writes a blank as "+": the two are one character here.
    static unsigned char fold(unsigned char b) { return b == '+' ? ' ' : b; }

    size_t slot(uint32_t state, unsigned char b) const { return (size_t{state} << shift_) | class_of_[b]; }
    uint32_t step(uint32_t state, unsigned char b) const { return next_[slot(state, b)]; }

    void add_state(uint32_t depth) {
        next_.resize(next_.size() + (size_t{1} << shift_), kNone);
        depth_.push_back(depth);
        longest_.push_back(0);
    }

    void add_spelling(const std::string& s) {
        uint32_t state = 0;
        for (char b : s) {
            const size_t at = slot(state, static_cast<unsigned char>(b));
            if (next_[at] == kNone) {
                next_[at] = static_cast<uint32_t>(depth_.size());
                add_state(depth_[state] + 1);
            }
            state = next_[at];
        }
        longest_[state] = depth_[state];
        max_len_ = std::max(max_len_, s.size());
    }

    // Breadth first: each state's missing moves become those of its longest
    // proper suffix that is a state, and its longest spelling the longer of
    // its own and that suffix's.
    void complete() {
        const size_t width = size_t{1} << shift_;
        std::vector<uint32_t> suffix(depth_.size(), 0), queue;
        for (size_t c = 0; c < width; ++c) {
            uint32_t& to = next_[c];
            if (to == kNone)
                to = 0;
            else
                queue.push_back(to);
        }
        for (size_t k = 0; k < queue.size(); ++k) {
            const uint32_t s = queue[k];
            longest_[s] = std::max(longest_[s], longest_[suffix[s]]);
            for (size_t c = 0; c < width; ++c) {
                uint32_t& to = next_[(size_t{s} << shift_) | c];
                const uint32_t fallback = next_[(size_t{suffix[s]} << shift_) | c];
                if (to == kNone) {
                    to = fallback;
                } else {
                    suffix[to] = fallback;
                    queue.push_back(to);
                }
            }
        }
    }

    // Renumbers the states so that those ending a spelling come last: a
    // comparison then tells a match, without a load.
    void put_matches_last() {
        const size_t count = longest_.size(), width = size_t{1} << shift_;
        std::vector<uint32_t> id(count);
        uint32_t next_id = 0;
        for (size_t s = 0; s < count; ++s)
            if (longest_[s] == 0) id[s] = next_id++;
        first_match_ = next_id;
        for (size_t s = 0; s < count; ++s)
            if (longest_[s] != 0) id[s] = next_id++;
        std::vector<uint32_t> next(next_.size()), longest(count);
        for (size_t s = 0; s < count; ++s) {
            longest[id[s]] = longest_[s];
            for (size_t c = 0; c < width; ++c) next[(size_t{id[s]} << shift_) | c] = id[next_[(s << shift_) | c]];
        }
        next_ = std::move(next);
        longest_ = std::move(longest);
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
    std::array<bool, 256> passed_over_{};  // starts no spelling, and is no "%"
    unsigned shift_ = 0;                   // a state's row: 1 << shift_ classes
    std::vector<uint32_t> next_;           // (state << shift_) | class -> state
    std::vector<uint32_t> depth_;          // while building: bytes from the root
    std::vector<uint32_t> longest_;        // the longest spelling ending at the state; 0: none
    uint32_t first_match_ = 0;             // states from here on end a spelling
    size_t max_len_ = 0;
    size_t ring_mask_ = 0;
};



namespace {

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

Masking::Masking() = default;
Masking::~Masking() = default;

void Masking::add_spelling(std::string s) {
    if (std::find(spellings_.begin(), spellings_.end(), s) == spellings_.end()) spellings_.push_back(std::move(s));
}

void Masking::add_secret(std::string_view secret) {
    if (code_points(secret) < kMinSecretChars || secret == "none") return;
    add_spelling(std::string(secret));
    for (bool ascii_only : {true, false})
        for (bool upper_hex : {false, true}) add_spelling(json_escaped(secret, ascii_only, upper_hex));
}

void Masking::add_known_secret(std::string_view secret) {
    add_secret(secret);
    add_secret(url::percent_decoded(secret));
    matcher_ = std::make_unique<Matcher>(spellings_);
}

void Masking::add_url_credentials(std::string_view u) {
    const url::Credentials c = url::split_configured_url(u).credentials;
    add_secret(c.user_info);
    add_secret(url::percent_decoded(c.user_info));
    if (c.has_password) {
        const std::string pw = c.user_info.substr(c.user_info.find(':') + 1);
        add_secret(pw);
        add_secret(url::percent_decoded(pw));
    }
    std::string b64 = b64encode(c.user + ":" + c.password);
    b64.erase(b64.find_last_not_of('=') + 1);
    add_spelling(b64);
    matcher_ = std::make_unique<Matcher>(spellings_);
}

std::string Masking::masked_head(std::string_view head, size_t cut, bool whole) const {
    const std::vector<Span> found = matcher_ ? matcher_->find(head) : std::vector<Span>();
    std::string once;
    std::string_view text = head;
    if (!found.empty()) {
        once = replace_spans(head, found, "***");
        text = once;
        cut = position_once_masked(found, cut);
    }
    std::vector<Span> urls = user_info_spans(text, cut, whole);
    while (!urls.empty() && urls.back().begin >= cut) urls.pop_back();
    const size_t end = urls.empty() ? cut : std::max(cut, urls.back().end);
    return replace_spans(text.substr(0, end), urls, "***");
}

std::string Masking::masked(std::string_view text) const { return masked_head(text, text.size(), true); }

}  // namespace previous
