/*
 * Cleans request items for analysis. clean_item runs each item through a fixed chain of decoding
 * steps built on the compiled patterns and the interpreter's decoders. join_result merges the
 * cleaned items into one CR LF-separated text. Most steps run through guarded, which leaves the
 * item unchanged when a step throws, so the chain goes on. The last white-space steps run through
 * reported, which also logs a failure when debug is set. The byte checks let a step be skipped
 * when its pattern needs a character the item lacks.
 */
#include "orv_core/normalization/item_cleaner.hpp"

#include <algorithm>
#include <optional>

#include "orv_core/core/bounds/protocol.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/regex/regex.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/state/message_rate.hpp"
#include "orv_core/core/text/text.hpp"
#include "orv_core/normalization/base64_decode.hpp"
#include "orv_core/normalization/compiled_patterns.hpp"
#include "orv_core/normalization/url_decode.hpp"
#include "orv_core/normalization/utf8_decode.hpp"

namespace orv::normalization {

namespace {

using core::Regex;

bool has_byte(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

// Looks for the UTF-8 form of a surrogate code point (U+D800..U+DFFF): lead byte 0xED followed by
// a byte of 0xA0 or more.
bool has_surrogate(std::string_view s) {
    for (size_t i = 0; i + 2 < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) == 0xED && static_cast<unsigned char>(s[i + 1]) >= 0xA0) return true;
    return false;
}

// Data URIs and base64_decode calls: every fragment found replaced by its
// decoded payload.
std::string decode_fragments(const std::string& item, const Regex& fragment, const Regex& payload) {
    std::string out = item;
    for (const std::string& frag : fragment.findall(item)) {
        // The payload pattern reduces the fragment to its captured base64 text. The decoder takes
        // a list, so the text goes in as a one-element vector and its result is joined back into
        // one string.
        std::vector<std::string> one{payload.sub(R"(\1)", frag)};
        zone_b64decode(one);
        out = core::replace_all(out, frag, core::join(one, ""));
    }
    return out;
}

// The interpreter's unicode_escape decoding of the item's UTF-8
// bytes. Without a backslash every byte simply becomes the character of its
// value, which needs no trip into the interpreter.
std::string unicode_escape(const std::string& item) {
    // Throwing before any decoding makes the guarded caller keep the item as it was.
    if (has_surrogate(item)) throw std::invalid_argument("surrogates not allowed");
    if (!has_byte(item, '\\')) {
        std::string out;
        out.reserve(item.size() * 2);
        // Each byte becomes the code point of its value. For example, byte 0xC3 becomes U+00C3,
        // which takes two UTF-8 bytes; hence the doubled reservation.
        for (char c : item) core::append_utf8(out, static_cast<unsigned char>(c));
        return out;
    }
    return core::interp::unicode_escape_decode(item);
}

// Text decoded as Latin-1 repaired: characters up to U+00FF read as bytes,
// decoded strictly as UTF-8.
std::optional<std::string> latin1_repair(const std::string& item) {
    if (core::is_ascii(item)) return item;
    std::string bytes;
    for (char32_t c : core::to_u32(item)) {
        // A character above U+00FF cannot have come from Latin-1 decoding, so there is nothing to
        // repair. For example, "Ã©" (U+00C3 U+00A9) reads back as bytes C3 A9 and decodes strictly
        // to "é".
        if (c > 0xFF) return std::nullopt;
        bytes.push_back(static_cast<char>(c));
    }
    return utf8_decode_strict(bytes);
}

// Transliteration to ASCII; ASCII text is its own.
std::string transliterate(const std::string& item) {
    return core::is_ascii(item) ? item : core::interp::unidecode(item);
}

// Only the 100 printable ASCII characters.
std::string printable(const std::string& item) {
    std::string out;
    out.reserve(item.size());
    for (char c : item) {
        auto b = static_cast<unsigned char>(c);
        // 95 characters from space to tilde, plus the 5 controls from tab to carriage return, make
        // the 100.
        if ((b >= 0x20 && b <= 0x7E) || (b >= 0x09 && b <= 0x0D)) out.push_back(c);
    }
    return out;
}

// A guarded step: on an ordinary error the item keeps its value.
template <class F>
bool guarded(std::string& item, F&& step) {
    // The item is assigned only if the step returns, so a throw leaves it untouched and failure_of
    // reports it.
    return !core::failure_of([&] { item = step(item); });
}

// A guarded step that reports its failure when debugging.
template <class F>
void reported(std::string& item, py::handle log, bool debug, std::string_view message, F&& step) {
    auto error = core::failure_of([&] { item = step(item); });
    // The log shows the item as the failed step found it, shortened, together with the error text.
    if (error && debug) core::log_client_failure(log, "error", "parsing", message, {core::shortened(item), *error});
}

}  // namespace

std::string clean_item(std::string_view in, std::string_view z, bool keep_lines, py::handle log, bool debug) {
    const CompiledPatterns& r = compiled_patterns();
    // Decoding twice unwraps doubly encoded input: "%2541" becomes "%41" and then "A".
    std::string item = data_urldecode(data_urldecode(in));

    if (core::is_b64_zone(z)) {
        // The cheap trigger search comes first; the full fragment pattern runs only when the
        // trigger is present.
        if (r.data_uri_trigger.search(item)) item = decode_fragments(item, r.data_uri, r.data_uri_payload);
        if (r.b64_call_trigger.search(item)) item = decode_fragments(item, r.b64_call, r.b64_call_payload);
    }

    if (has_byte(item, '%')) guarded(item, [&](const std::string& s) { return r.percent_u.sub(R"(\\\1)", s); });
    if (has_byte(item, '+')) guarded(item, [&](const std::string& s) { return r.code_point.sub(R"(\\u\1)", s); });
    guarded(item, [&](const std::string& s) { return core::is_ascii(s) ? s : r.cyrillic.sub("", s); });
    if (has_byte(item, '\\'))
        guarded(item, [&](const std::string& s) {
            // Collapses any backslash run to a single backslash first, so that "\\\\n" and "\n"
            // then get the same treatment.
            std::string once = r.backslash_run.sub(R"(\\)", s);  // one guard for both
            // Doubles escape letters, so "\n" becomes "\\n" and unicode_escape turns it back into
            // the two characters as written, not a line break.
            return r.escape_letter.sub(R"(\\\1)", once);
        });
    guarded(item, [&](const std::string& s) { return unicode_escape(s); });
    guarded(item, [&](const std::string& s) {
        std::optional<std::string> repaired = latin1_repair(s);
        if (!repaired) throw std::invalid_argument("not UTF-8 as Latin-1");
        return *repaired;
    });
    guarded(item, [&](const std::string& s) { return transliterate(s); });
    // Unescaping can bring back non-ASCII text: "&eacute;" gives "é", and the second
    // transliteration then turns it into "e".
    if (has_byte(item, '&')) guarded(item, [&](const std::string& s) { return core::interp::html_unescape(s); });
    guarded(item, [&](const std::string& s) { return transliterate(s); });
    item = data_urldecode(item);
    guarded(item, [&](const std::string& s) { return printable(s); });

    // In a multipart body, line breaks and white-space runs are kept.
    if (!keep_lines) {
        reported(item, log, debug,
                 "An error occurred while replacing \"\n\" or \"\r\n\" in request data: {}, {}",
                 [&](const std::string& s) { return core::replace_all(s, "\n", " "); });
        reported(item, log, debug, "An error occurred while removing many spaces in request data: {}, {}",
                 [&](const std::string& s) { return r.space_run.sub(" ", s); });
    }
    // An item that is blank or exactly "-" becomes empty here; join_result later drops it.
    reported(item, log, debug, "An error occurred while removing empty line in request data: {}, {}",
             [&](const std::string& s) { return r.blank_item.sub("", s); });
    reported(item, log, debug, "An error occurred while removing whitespace in request data: {}, {}",
             [&](const std::string& s) { return core::strip_ws(s); });
    return item;
}

// Example: {"b", "A", "a", "b", ""} sorts to {"", "A", "a", "b", "b"}, loses its duplicates, then
// loses the empty text, leaving {"A", "a", "b"}. Its keys are a, a, b, so the stable sort gives
// "A\r\na\r\nb".
std::string join_result(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    // After unique, at most one empty text is left to remove.
    items.erase(std::remove(items.begin(), items.end(), std::string()), items.end());
    // Case-insensitive order; texts equal but for case keep code-point order.
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(items.size());
    for (std::string& s : items) keyed.emplace_back(core::ascii_lower(s), std::move(s));
    // The input is already in byte order, so a stable sort by ASCII-lowered key keeps "ABC" before
    // "abc".
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (size_t i = 0; i < keyed.size(); ++i) {
        if (i) out += "\r\n";
        out += keyed[i].second;
    }
    return out;
}

}  // namespace orv::normalization
