/*
 * Lists the texts a secret may appear as in output. Each secret that passes the filter (at least
 * kMinSecretChars code points and not "none") yields the secret as written, four JSON-escaped
 * forms and two unpadded base64 forms. The same is done again for the secret's percent-decoded
 * form. json_escaped walks the text by code point, and unpadded_base64 strips the padding and can
 * switch to the URL-safe alphabet.
 */
#include "orv_core/core/text/secret_spellings.hpp"

#include "orv_core/core/text/base64.hpp"
#include "orv_core/core/text/secrets.hpp"
#include "orv_core/core/text/text.hpp"
#include "orv_core/core/text/url.hpp"

namespace orv::core {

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
        // "/" is not escaped here; the reader of escaped text handles "\/".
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
                    // A character past U+FFFF becomes a surrogate pair: U+1F600 gives D83D then
                    // DE00.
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

// `secret`, its JSON-escaped forms and its base64 texts; nothing when it is
// no secret.
void add_secret(std::string_view secret, std::vector<std::string>& spellings) {
    // This counts code points, not bytes, and an empty text fails the same test.
    if (code_points(secret) < kMinSecretChars || secret == "none") return;
    spellings.emplace_back(secret);
    // For plain ASCII letters, all four forms equal the secret. These duplicates are left in the
    // list.
    for (bool ascii_only : {true, false})
        for (bool upper_hex : {false, true}) spellings.push_back(json_escaped(secret, ascii_only, upper_hex));
    for (bool url_safe : {false, true}) spellings.push_back(unpadded_base64(secret, url_safe));
}

}  // namespace

std::string unpadded_base64(std::string_view bytes, bool url_safe) {
    std::string b64 = b64encode(bytes);
    // Example: "abcd" encodes to "YWJjZA==" and becomes "YWJjZA". For empty input, npos + 1 is 0,
    // so erase leaves nothing.
    b64.erase(b64.find_last_not_of('=') + 1);
    if (url_safe)
        for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return b64;
}

void add_secret_spellings(std::string_view secret, std::vector<std::string>& spellings) {
    add_secret(secret, spellings);
    // The percent-decoded form goes through the same filter. When it equals `secret`, the same
    // spellings are appended a second time.
    add_secret(url::percent_decoded(secret), spellings);
}

}  // namespace orv::core
