/*
 * Turns one zone value into the text its models see. The value is first cut into items by zone
 * kind; each item then goes through clean_item, and the non-empty results are joined by
 * join_result. The uri zone is normalized and URL-decoded before becoming one item. A JSON body
 * yields its distinct keys, then its values. Key/value zones split into distinct pieces, each with
 * its long parts base64-decoded. Each step that can fail runs under core::failure_of, logs, and
 * keeps what was produced so far.
 */
#include "orv_core/normalization/zone_normalizer.hpp"

#include <unordered_set>

#include "orv_core/core/bounds/json_check.hpp"
#include "orv_core/core/bounds/json_keys.hpp"
#include "orv_core/core/bounds/protocol.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/regex/regex.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/state/message_rate.hpp"
#include "orv_core/core/text/base64.hpp"
#include "orv_core/core/text/text.hpp"
#include "orv_core/normalization/base64_decode.hpp"
#include "orv_core/normalization/compiled_patterns.hpp"
#include "orv_core/normalization/item_cleaner.hpp"
#include "orv_core/normalization/url_decode.hpp"
#include "orv_core/normalization/utf8_decode.hpp"

namespace orv::normalization {

namespace {


std::string decode_whole(std::string_view text) { return zone_b64decode_preprocessing(text); }

// Words are rejoined with one space between them, so the original spacing is not kept.
std::string decode_words(std::string_view text) {
    std::vector<std::string> words = core::split_ws(text);
    zone_b64decode(words);
    return core::join(words, " ");
}

// The uri zone: normalized as a URL and URL-decoded twice, as far as that
// goes.
void normalize_uri(std::string& data, std::string_view z, py::handle log, bool debug) {
    // Each assignment lands only when its step succeeds, so a failure keeps the value from the
    // last finished step. Each data_urldecode is itself two passes: "%252541" gives "%2541", then
    // "%41", then "A".
    auto error = core::failure_of([&] {
        data = core::interp::url_normalize(data);
        data = data_urldecode(data);
        data = data_urldecode(data);
    });
    // Without debug the failure is silent.
    if (error && debug)
        core::log_client_failure(log, "error", "parsing",
                                 "An error occurred while normalization request data in {}: {}, {}",
                                 {z, core::shortened(data), *error});
}

// The uri zone's items: the path as one item, its base64 segments decoded.
std::vector<std::string> uri_items(const std::string& data) {
    std::vector<std::string> segments = core::split_on(data, "/");
    zone_b64decode(segments);
    std::string joined = core::join(segments, "/");
    // Restores a trailing slash the path had when decoding the segments lost it.
    if (!data.empty() && data.back() == '/' && (joined.empty() || joined.back() != '/')) joined += '/';
    return {joined};
}

// One key or value of a JSON body (line breaks and white-space runs already
// made one space): URL-decoded, then base64-decoded when it is base64 as it
// stands or with "==" appended; the value as it came after a failed decoding.
std::string json_element(const std::string& v) {
    std::string vp = data_urldecode(v);
    // The first candidate that passes is_base64 decides, so "==" is tried only when the value as
    // it stands is not base64; bytes that are not strict UTF-8 give back v, the text before URL
    // decoding.
    for (const std::string& candidate : {vp, vp + "=="}) {
        if (!core::is_base64(candidate)) continue;
        std::optional<std::string> text = utf8_decode_strict(b64decode(candidate));
        return text ? *text : v;
    }
    return vp;
}

// A JSON body's items: its distinct keys, then its values. Returns false
// when reading or flattening the body failed, so that the body is split as
// pairs instead.
bool json_items(std::string_view data, std::string_view z, std::vector<std::string>& data_list, py::handle log) {
    bool flag_set = false;
    auto error = core::failure_of([&] {
        std::vector<std::string> elements;
        {
            // The GIL is held only while the parsed value is read into C++ strings; the decoding
            // below runs without it.
            py::gil_scoped_acquire gil;
            py::object parsed = core::interp::json_loads(data);
            py::list keys, values;
            core::get_keys_values(parsed, keys, values);
            std::vector<py::object> sequence;
            std::unordered_set<std::string> seen;
            for (py::handle k : keys) {
                // Member names are texts; anything else is compared by its str().
                std::string key = PyUnicode_Check(k.ptr()) ? core::utf8(k) : core::str_of(k);
                if (seen.insert(key).second) sequence.push_back(py::reinterpret_borrow<py::object>(k));
            }
            for (py::handle v : values) sequence.push_back(py::reinterpret_borrow<py::object>(v));
            // From here on a failure still returns true, which skips pair splitting; data_list
            // stays untouched, so the whole body can become the single item.
            flag_set = true;
            elements.reserve(sequence.size());
            for (const py::object& v : sequence)
                elements.push_back(PyUnicode_Check(v.ptr()) ? core::utf8(v) : core::str_of(v));
        }
        std::vector<std::string> processed;
        processed.reserve(elements.size());
        for (const std::string& e : elements) {
            // CR LF becomes a space before white-space runs collapse to one space.
            std::string v = compiled_patterns().space_run.sub(" ", core::replace_all(e, "\r\n", " "));
            processed.push_back(json_element(v));
        }
        data_list = std::move(processed);
    });
    if (!error) return true;
    core::log_client_failure(log, "error", "parsing",
                             "An error occurred while processing the data in zone {} in JSON format: {}",
                             {z, *error});
    return flag_set;
}

// A key/value zone's items: its distinct pieces, each decoded.
void pair_items(std::string& data, std::string_view z, std::vector<std::string>& data_list, py::handle log) {
    const bool headers = z == "other_headers";
    // Headers split on CR LF and key from value at ':', rejoined with ": "; cookies split on ';'
    // and other zones on '&', both using '='.
    const std::string_view delimiter = headers ? "\r\n" : z == "cookie" ? ";" : "&";
    const std::string_view kv_delimiter = headers ? ":" : "=";
    const std::string_view joiner = headers ? ": " : "=";

    std::vector<std::string> pieces;
    std::unordered_set<std::string> seen;
    // Empty pieces and repeats are dropped, each first occurrence keeping its place: "a=1&&a=1&b="
    // gives "a=1", "b=".
    for (std::string& p : core::split_on(data, delimiter))
        if (!p.empty() && seen.insert(p).second) pieces.push_back(std::move(p));
    // The raw pieces stand as the result in case no piece is processed.
    data_list = pieces;

    std::vector<std::string> processed;
    for (const std::string& piece : pieces) {
        auto error = core::failure_of([&] {
            // A piece that is base64 as a whole is decoded whole, before any key/value split.
            if (core::is_base64(piece)) {
                processed.push_back(zone_b64decode_preprocessing(piece));
                return;
            }
            // Only the first delimiter splits, so "Host: a:80" keeps "a:80" as the value.
            size_t at = piece.find(kv_delimiter);
            if (at == std::string::npos) {
                std::string stripped = core::strip_ws(piece);
                if (core::code_points(stripped) > core::kShortTextLength) stripped = decode_whole(stripped);
                processed.push_back(std::move(stripped));
                return;
            }
            std::string key = core::strip_ws(std::string_view(piece).substr(0, at));
            std::string value = core::strip_ws(std::string_view(piece).substr(at + kv_delimiter.size()));
            // With an empty value, only the decoded key is kept, without the joiner.
            if (value.empty()) {
                processed.push_back(headers ? decode_words(key) : decode_whole(key));
            } else if (core::code_points(value) > core::kShortTextLength) {
                processed.push_back(key + std::string(joiner) + (headers ? decode_words(value) : decode_whole(value)));
            } else {
                processed.push_back(key + std::string(joiner) + value);
            }
        });
        // The failed piece is left out of processed, and the other pieces still go on.
        if (error)
            core::log_client_failure(log, "error", "parsing",
                                     "An error occurred while processing a delimited data list item in {}: {}",
                                     {z, *error});
    }
    if (!processed.empty()) data_list = std::move(processed);
    // A long value with no non-empty piece is decoded whole and replaces data unless decoding gave
    // nothing; the caller then takes data as the single item.
    if (data_list.empty() && core::code_points(data) > core::kShortTextLength) {
        std::string whole = decode_whole(data);
        if (!whole.empty()) data = std::move(whole);
    }
}

}  // namespace

std::string req_data_normalization(std::string_view z_in, std::string_view data_in, bool multipart,
                                   py::handle log, bool debug) {
    const std::string_view z = z_in == "url" ? std::string_view("uri") : z_in;
    std::string data(data_in);
    std::vector<std::string> data_list;
    bool is_b64_decoded = false;

    if (z == "uri") {
        normalize_uri(data, z, log, debug);
        if (core::is_b64_zone(z)) data_list = uri_items(data);
    }
    // A JSON body whose reading failed before its items were gathered falls through to pair
    // splitting.
    if (z == "body" && core::is_b64_zone(z) && core::is_json(data)) is_b64_decoded = json_items(data, z, data_list, log);
    if (core::is_kv_zone(z) && core::is_b64_zone(z) && !is_b64_decoded) pair_items(data, z, data_list, log);
    // With no items from the steps above, the value itself, as normalized so far, is the only
    // item.
    if (data_list.empty()) data_list.push_back(data);

    const bool keep_lines = z == "body" && multipart;
    std::vector<std::string> res_data_list;
    res_data_list.reserve(data_list.size());
    for (const std::string& item : data_list) {
        std::string cleaned = clean_item(item, z, keep_lines, log, debug);
        if (!cleaned.empty()) res_data_list.push_back(std::move(cleaned));
    }
    return join_result(std::move(res_data_list));
}

}  // namespace orv::normalization
