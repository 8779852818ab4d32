#pragma once
// What the service reads of its peers' answers (the firewall API's, the
// geolocation services'), bounded per reader by what that reader needs: the
// longest answer body its request accepts, and the limits of the parse of
// the text it parses. An answer past its bound fails its request (the
// transfer stops there); a text past its parse limits is refused before the
// interpreter parses it.
#include <cstddef>

#include "orv_core/core/parse_limits.hpp"

namespace orv::core::answers {

// A hash answer, or a list or settings answer that only says "none": one
// small dictionary.
inline constexpr long long kStatusBytes = 4 << 10;
inline constexpr ParseLimits kStatusParse{kStatusBytes, 4, 256};

// The answer of a status endpoint: not parsed, only searched for
// "is_active", so that its bound costs no more than its bytes; room for a
// status page that reports more than the flag.
inline constexpr long long kStatusProbeBytes = 1 << 20;

// The dynamic settings: one dictionary of the settings with their values.
inline constexpr long long kSettingsBytes = 1 << 20;
inline constexpr ParseLimits kSettingsParse{kSettingsBytes, 16, 16384};

// The list of ML virtual hosts: a dictionary whose member "vhosts_list" is
// the text of a list of host names, read with the same limits.
inline constexpr long long kVhostsBytes = 1 << 20;
inline constexpr ParseLimits kVhostsParse{kVhostsBytes, 8, 16384};

// The certificate and dhparam records: a JSON object whose "configuration"
// holds one record per certificate pair or dhparam file.
inline constexpr long long kRecordsBytes = 16 << 20;
inline constexpr ParseLimits kRecordsParse{kRecordsBytes, 8, 262144};

// The model exchange's removal list (a 203 answer): a list of model names.
inline constexpr long long kRemovalListBytes = 1 << 20;
inline constexpr ParseLimits kRemovalListParse{kRemovalListBytes, 4, 16384};

// KT's exported false-positive data: base64 of a JSON array of records; its
// JSON text is three quarters of the answer.
inline constexpr long long kKtDataBytes = 16 << 20;
inline constexpr ParseLimits kKtDataParse{kKtDataBytes / 4 * 3, 8, 262144};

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
inline constexpr ParseLimits kGeoipParse{kGeoipBytes, 8, 4096};

// The country-code list: one JSON object, a member per country.
inline constexpr long long kCountryCodesBytes = 1 << 20;
inline constexpr ParseLimits kCountryCodesParse{kCountryCodesBytes, 8, 16384};

}  // namespace orv::core::answers
