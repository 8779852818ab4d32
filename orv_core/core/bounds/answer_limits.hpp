#pragma once
// What the service reads of its peers' answers (the firewall API's, the
// geolocation services'), bounded per reader by what that reader needs: the
// longest answer body its request accepts, and the limits of the parse of
// the text it parses. An answer past its bound fails its request (the
// transfer stops there); a text past its parse limits is refused before the
// interpreter parses it.
//
// A reader's item limit is what its largest ordinary answer holds: its byte
// bound filled with the smallest element an ordinary answer is made of (a
// setting, a host name, a record...), so that no answer the back end
// ordinarily sends within the bound is refused for its items; the nesting
// limit is that of the answer's shape, with room to spare. A text within them
// costs at most about 1.5 KB per item to parse by literal evaluation, and
// 72 bytes per item as JSON.
#include <cstddef>
#include <string_view>

#include "orv_core/core/bounds/parse_limits.hpp"

namespace orv::core::answers {

// The items of `bytes` of text made of `element` (as the answer spells it,
// with its separator), each counting `items`, and a few for the answer's
// own frame (its container, a status member).
constexpr size_t items_in(long long bytes, size_t element_bytes, size_t items) {
    return static_cast<size_t>(bytes) / element_bytes * items + 8;
}
constexpr size_t items_in(long long bytes, std::string_view element, size_t items) {
    return items_in(bytes, element.size(), items);
}

// A hash answer, or a list or settings answer that only says "none": one
// small dictionary.
inline constexpr long long kStatusBytes = 4 << 10;
// Nesting: a dictionary whose values may be lists or dictionaries; items: a
// member with a short name and a number.
inline constexpr ParseLimits kStatusParse{kStatusBytes, 4, items_in(kStatusBytes, "'id': 1, ", 2)};

// The answer of a status endpoint: not parsed, only searched for
// "is_active", so that its bound costs no more than its bytes; room for a
// status page that reports more than the flag.
inline constexpr long long kStatusProbeBytes = 1 << 20;

// The dynamic settings: one dictionary of the settings with their values.
inline constexpr long long kSettingsBytes = 1 << 20;
// Nesting: a setting's value may be a structure of its own (a list of rules,
// a map of limits); items: a setting with a short name and value.
inline constexpr ParseLimits kSettingsParse{kSettingsBytes, 16, items_in(kSettingsBytes, "'mode': 'on', ", 2)};

// The list of ML virtual hosts: a dictionary whose member "vhosts_list" is
// the text of a list of host names, read with the same limits.
inline constexpr long long kVhostsBytes = 1 << 20;
// Nesting: the dictionary, the list in its text; items: a short host name.
inline constexpr ParseLimits kVhostsParse{kVhostsBytes, 8, items_in(kVhostsBytes, "'a.io', ", 1)};

// The certificate and dhparam records: a JSON object whose "configuration"
// holds one record per certificate pair or dhparam file.
inline constexpr long long kRecordsBytes = 16 << 20;
// Nesting: the answer, its list, a record, and room for a structured
// description; items: the smallest record, a 1024-bit dhparam file's (its
// name and 245 bytes of PEM, 290 bytes as JSON; a certificate's is larger).
inline constexpr ParseLimits kRecordsParse{kRecordsBytes, 8, items_in(kRecordsBytes, 290, 5)};

// The model exchange's removal list (a 203 answer): a list of model names.
inline constexpr long long kRemovalListBytes = 1 << 20;
// Nesting: the list, and room to spare; items: the shortest model name.
inline constexpr ParseLimits kRemovalListParse{kRemovalListBytes, 4, items_in(kRemovalListBytes, "'all', ", 1)};

// KT's exported false-positive data: base64 of a JSON array of records; its
// JSON text is three quarters of the answer. The bound holds the largest
// ordinary export: 250,000 records of the host and the seven zones, one of
// them holding a short query, with the back end's id, each up to 199 bytes
// as json.dumps writes it, 201 with the ", " after it (192 for
// "q=select chair 123457 from stock" on "shop7.example.test", and its id).
// What it costs the main process and a worker: bench/kt_export.
inline constexpr long long kKtOrdinaryExportRecords = 250000;
inline constexpr long long kKtOrdinaryRecordBytes = 201;
inline constexpr long long kKtDataBytes = 64 << 20;
static_assert((kKtOrdinaryExportRecords * kKtOrdinaryRecordBytes + 2) / 3 * 4 + 4 <= kKtDataBytes,
              "the largest ordinary export fits the bound");
inline constexpr long long kKtDataJsonBytes = kKtDataBytes / 4 * 3;
// The smallest record KT exports: the host, the seven zones, one of them
// holding a short item, written without blanks; 17 items.
inline constexpr std::string_view kKtSmallestRecord =
    R"({"vhost":"a.io","uri":"/a/b","args":"","ua":"","cookie":"","referer":"","other_headers":"","body":""},)";
// Nesting: the array, its records, and room for a value that is a list or
// an object; items: the smallest record's.
inline constexpr ParseLimits kKtDataParse{static_cast<size_t>(kKtDataJsonBytes), 8,
                                          items_in(kKtDataJsonBytes, kKtSmallestRecord, 17)};
// The most records the export's JSON can hold: a longer array is no export
// of real records, and each record is a row of the table the service keeps.
inline constexpr size_t kKtDataRecords = static_cast<size_t>(kKtDataJsonBytes) / kKtSmallestRecord.size();

// The event collector's answer, read only for its "status", which may list
// what it stored (an id per event of the batch): any JSON text within its
// bytes parses (as many items as such a text can hold, "[0,0,...]"; a
// nesting no answer needs is refused).
inline constexpr long long kEventAnswerBytes = 1 << 20;
inline constexpr ParseLimits kEventAnswerParse{kEventAnswerBytes, 64, kEventAnswerBytes / 2};

// KT's hash answer: the hash as the body's text.
inline constexpr long long kKtHashBytes = kStatusBytes;

// A GeoIP look-up's answer: one JSON object of a few members.
inline constexpr long long kGeoipBytes = 64 << 10;
// Nesting: the record, and room for a structured member; items: a member
// with a two-letter name and value.
inline constexpr ParseLimits kGeoipParse{kGeoipBytes, 8, items_in(kGeoipBytes, R"("cc": "NO", )", 2)};

// The country-code list: one JSON object, a member per country.
inline constexpr long long kCountryCodesBytes = 1 << 20;
// Nesting: the object, and room for a structured member; items: a country's
// code and a short name.
inline constexpr ParseLimits kCountryCodesParse{kCountryCodesBytes, 8,
                                                items_in(kCountryCodesBytes, R"("NO": "Norway", )", 2)};

}  // namespace orv::core::answers
