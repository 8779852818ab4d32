#pragma once
// The second half of the zone normalizer: every item through the decoding
// and cleaning chain, then the distinct items sorted and joined.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

namespace orv::normalization {

namespace py = pybind11;

// The chain for one item of zone `z` ("uri", not "url"); `keep_lines`: the
// body of a multipart request, whose line breaks and white-space runs stay.
// Returns the cleaned item, possibly empty. In order:
//   URL-decoded twice;
//   in the base64 zones, text/html data URIs and base64_decode('...') calls
//     replaced by their decoded payloads;
//   "%uXXXX" and "U+0000XXXX" rewritten as "\uXXXX" escapes, Cyrillic
//     letters dropped, backslash runs folded to one backslash and escape
//     letters such as "\n" doubled, so that the unicode_escape decoding
//     that follows keeps those as written and decodes the rest ("\u",
//     "\x", octal);
//   characters up to U+00FF read back as UTF-8 bytes (text decoded as
//     Latin-1 repaired);
//   transliterated to ASCII, HTML entities unescaped, transliterated again;
//   URL-decoded once more, and only printable ASCII kept;
//   outside a multipart body, line breaks and white-space runs made one
//     space; a blank item (or "-") emptied; the item stripped.
// A step that fails leaves the item as the step found it.
std::string clean_item(std::string_view item, std::string_view z, bool keep_lines, py::handle log, bool debug);

// Distinct non-empty items, sorted by their lower-cased form, joined by CR LF.
std::string join_result(std::vector<std::string> items);

}  // namespace orv::normalization
