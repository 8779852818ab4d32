/*
 * Checks whether a text is JSON holding an object or an array of objects, checks and converts
 * base64, and flattens a parsed JSON value into two interpreter lists of names and values. is_json
 * runs a recursive-descent JsonScanner that only checks the text and builds no values. is_base64
 * and b64decode_lenient share the b64_value lookup, and b64encode indexes the alphabet table.
 * get_keys_values recurses through dicts and lists under the interpreter's recursion guard, and it
 * reads lists through for_each_item. None of these functions keeps state between calls.
 */
#include "orv_core/core/data.hpp"

#include <cctype>

#include "orv_core/core/text.hpp"

namespace orv::core {

namespace {

// A validating scanner with the interpreter's json rules: RFC 8259 plus the
// bare words NaN, Infinity and -Infinity. Depth is bounded well below the
// interpreter's recursion limit, so a text that passes also parses there.
class JsonScanner {
public:
    // top() starts at depth 0, and object() and array() refuse at depth 500 or more, so at most
    // 500 containers can be open at once.
    static constexpr int kMaxDepth = 500;
    explicit JsonScanner(std::string_view t) : s_(t) {}

    // Returns the kind of the top-level value: 'o', 'a' (with all_objects_),
    // 'x' for any other value, or 0 on failure.
    char top() {
        skip_ws();
        char kind = 0;
        // The kind comes from the first character alone; only a top-level '{' or '[' can give 'o'
        // or 'a'.
        if (peek() == '{') {
            kind = 'o';
            if (!object(0)) return 0;
        } else if (peek() == '[') {
            kind = 'a';
            // Only this call passes top_level true, so all_objects looks only at the direct items
            // of the outermost array.
            if (!array(0, true)) return 0;
        } else {
            kind = 'x';
            if (!value(0)) return 0;
        }
        skip_ws();
        // Anything left after trailing whitespace makes the whole text fail, such as "{}x", or the
        // "e" that number() leaves behind in "1e".
        return i_ == s_.size() ? kind : 0;
    }
    // This stays true for an empty top-level array and for texts that are not arrays; is_json
    // reads it only when top() returned 'a'.
    bool all_objects = true;

private:
    std::string_view s_;
    size_t i_ = 0;

    // The '\0' returned past the end starts no token, so every production fails there instead of
    // reading out of range.
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    bool lit(std::string_view w) {
        // compare clamps the count at the end of the text, so a cut-off word such as "tru" fails
        // here; "truex" passes here and fails later at the caller's separator check.
        if (s_.compare(i_, w.size(), w) != 0) return false;
        i_ += w.size();
        return true;
    }
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool value(int depth) {
        switch (peek()) {
            case '{': return object(depth);
            case '[': return array(depth, false);
            case '"': return string();
            case 't': return lit("true");
            case 'f': return lit("false");
            case 'n': return lit("null");
            case 'N': return lit("NaN");
            case 'I': return lit("Infinity");
            default: return number();
        }
    }
    bool number() {
        if (peek() == '-') {
            ++i_;
            if (peek() == 'I') return lit("Infinity");
        }
        // A leading 0 ends the integer part, so "01" scans as 0 and leaves "1", which the caller
        // then refuses as extra data.
        if (peek() == '0') {
            ++i_;
        } else if (digit(peek())) {
            while (digit(peek())) ++i_;
        } else {
            return false;
        }
        // A '.' with no digit after it is not consumed, so "1." leaves the dot behind as extra
        // data.
        if (peek() == '.' && i_ + 1 < s_.size() && digit(s_[i_ + 1])) {
            ++i_;
            while (digit(peek())) ++i_;
        }
        if (peek() == 'e' || peek() == 'E') {
            size_t save = i_++;
            if (peek() == '+' || peek() == '-') ++i_;
            if (!digit(peek())) {
                i_ = save;  // "1e" is the number 1 followed by extra data
                return true;
            }
            while (digit(peek())) ++i_;
        }
        return true;
    }
    bool string() {
        ++i_;  // opening quote
        while (i_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (++i_ >= s_.size()) return false;
                char e = s_[i_];
                if (e == 'u') {
                    // The four characters after 'u' are checked without moving. i_ then moves 4
                    // here and 1 more at the bottom, ending just past the last hex digit.
                    for (int k = 1; k <= 4; ++k)
                        if (i_ + k >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_ + k]))) return false;
                    i_ += 4;
                } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                    return false;
                }
            }
            ++i_;
        }
        // The text ended before a closing quote.
        return false;
    }
    bool object(int depth) {
        if (depth >= kMaxDepth) return false;
        ++i_;
        skip_ws();
        if (peek() == '}') {
            ++i_;
            return true;
        }
        for (;;) {
            skip_ws();
            // A key must be a string, so a trailing comma such as {"a":1,} fails here, where '}'
            // is found instead of '"'.
            if (peek() != '"' || !string()) return false;
            skip_ws();
            if (peek() != ':') return false;
            ++i_;
            skip_ws();
            if (!value(depth + 1)) return false;
            skip_ws();
            if (peek() == ',') { ++i_; continue; }
            if (peek() == '}') { ++i_; return true; }
            return false;
        }
    }
    bool array(int depth, bool top_level) {
        // In "[1,]" the trailing comma fails because value() sees ']' and falls through to
        // number().
        if (depth >= kMaxDepth) return false;
        ++i_;
        skip_ws();
        if (peek() == ']') {
            ++i_;
            return true;
        }
        for (;;) {
            skip_ws();
            // Only the item's first character is judged, so "[{}, 1]" clears all_objects while the
            // scan itself still succeeds.
            if (top_level && peek() != '{') all_objects = false;
            if (!value(depth + 1)) return false;
            skip_ws();
            if (peek() == ',') { ++i_; continue; }
            if (peek() == ']') { ++i_; return true; }
            return false;
        }
    }
};

constexpr std::string_view kB64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// An index into kB64Alphabet: 'a' gives 26 and '9' gives 61. '=' and every other character give
// -1, which the callers skip or refuse.
int b64_value(char ch) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// "^\d+={,2}$": digits (any Unicode decimal digit), up to two "=", then the
// end or a final line feed.
bool digits_with_padding(std::string_view text) {
    // The check runs on code points, so digits of any script count, as is_decimal_char decides.
    std::u32string t = to_u32(text);
    size_t i = 0;
    while (i < t.size() && is_decimal_char(t[i])) ++i;
    if (i == 0) return false;
    size_t eq = 0;
    while (i < t.size() && t[i] == U'=' && eq < 2) ++i, ++eq;
    // "1234==" and "1234=\n" match; "=12" fails because i stays 0.
    return i == t.size() || (i + 1 == t.size() && t[i] == U'\n');
}

}  // namespace

bool is_json(std::string_view text) {
    JsonScanner sc(text);
    char kind = sc.top();
    // Valid JSON whose top value is a bare scalar, or an array with any non-object item, is
    // refused.
    return kind == 'o' || (kind == 'a' && sc.all_objects);
}

bool is_base64(std::string_view s) {
    // A digit run such as "1234" has a valid length and alphabet, but it is refused before those
    // checks.
    if (digits_with_padding(s)) return false;
    // The empty text passes this check and every later one, so "" counts as base64.
    if (s.size() % 4 != 0) return false;
    size_t pad = 0;
    // Only trailing '=' count as padding; any earlier '=' fails the alphabet loop. "a===" counts a
    // pad of 2, then fails on the '=' at index 1.
    if (!s.empty() && s.back() == '=') pad = (s.size() >= 2 && s[s.size() - 2] == '=') ? 2 : 1;
    size_t data = s.size() - pad;
    for (size_t i = 0; i < data; ++i)
        if (b64_value(s[i]) < 0) return false;
    if (pad == 0) return true;
    // The bits of the last data character that carry nothing must be zero.
    int last = b64_value(s[data - 1]);
    // With two pads the last data character carries 2 real bits, so its low 4 bits must be zero;
    // with one pad it carries 4, so its low 2 must be zero. "QQ==" passes and "QR==" fails.
    return pad == 2 ? (last & 0x0F) == 0 : (last & 0x03) == 0;
}

std::string b64encode(std::string_view bytes) {
    std::string out;
    // Four characters for each started group of 3 bytes: 5 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        out += kB64Alphabet[v >> 18];
        out += kB64Alphabet[(v >> 12) & 63];
        out += kB64Alphabet[(v >> 6) & 63];
        out += kB64Alphabet[v & 63];
    }
    // One byte left makes two characters and "=="; for example, "A" (0x41) gives "QQ==".
    if (i + 1 == bytes.size()) {
        unsigned v = b(i) << 16;
        out += kB64Alphabet[v >> 18];
        out += kB64Alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned v = (b(i) << 16) | (b(i + 1) << 8);
        out += kB64Alphabet[v >> 18];
        out += kB64Alphabet[(v >> 12) & 63];
        out += kB64Alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string b64decode_lenient(std::string_view in) {
    std::string out;
    out.reserve(in.size() / 4 * 3 + 3);
    // acc keeps only the bits not yet emitted, at most 6 between characters, so it cannot
    // overflow. q is the position within the current group of four.
    unsigned acc = 0;
    int bits = 0, q = 0;
    size_t data_chars = 0;
    const size_t n = in.size();
    for (size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(in[i]);
        int v = b64_value(static_cast<char>(c));
        if (v >= 0) {
            acc = (acc << 6) | static_cast<unsigned>(v);
            bits += 6;
            q = (q + 1) & 3;
            ++data_chars;
            // Two data characters give 12 bits, that is one byte with 4 bits kept; four characters
            // give three bytes and keep none.
            if (bits >= 8) {
                bits -= 8;
                out.push_back(static_cast<char>((acc >> bits) & 0xFF));
                acc &= (1u << bits) - 1;
            }
            continue;
        }
        if (c != '=' || q < 2) continue;  // outside the alphabet, or a stray pad
        if (q == 3) return out;           // the pad closes the group
        // q == 2: a second pad (after anything but data) closes the group.
        size_t j = i + 1;
        while (j < n && in[j] != '=' && b64_value(in[j]) < 0) ++j;
        if (j < n && in[j] == '=') return out;
    }
    // One data character cannot make a byte; "QUJDR" has 5 data characters, leaving q at 1.
    if (q == 1)
        throw Base64Error("Invalid base64-encoded string: number of data characters (" +
                          std::to_string(data_chars) + ") cannot be 1 more than a multiple of 4");
    // q at 2 or 3 with no pad that closes the group: "QQ" throws here.
    if (q != 0) throw Base64Error("Incorrect padding");
    return out;
}

namespace {

// The items of `list` by position, each held while it is used. Python code
// run from inside the walk (a key's comparison, an append to a list that is
// also being walked) may change the list: no pointer into it is kept, and
// the walk stops at the length the list had when it began or where the list
// now ends, whichever comes first.
template <class Visit>
void for_each_item(py::handle list, Visit&& visit) {
    // n is the length when the walk starts, and the live size is checked each step. A list that
    // shrank stops the walk early; items appended later are not visited.
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(list.ptr()); ++i)
        visit(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i)));
}

}  // namespace

// For {"a":1,"b":{"c":2}} the sorted names are a, b, so keys becomes [a, c, b] and values becomes
// [1, 2]. A nested container is flattened before its own key is appended, and a dict member adds
// nothing to values.
void get_keys_values(py::handle value, py::list keys_list, py::list values_list) {
    // A too-deep value raises RecursionError through error_already_set, and Leave ends the guarded
    // call on every exit, whether by return or by throw.
    if (Py_EnterRecursiveCall(" while flattening a JSON value")) throw py::error_already_set();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    if (PyDict_Check(value.ptr())) {
        // Listing a dict gives its keys. The sort may run Python comparison code, which can fail
        // or change the dict, so each key is looked up again below.
        py::list names = py::reinterpret_steal<py::list>(PySequence_List(value.ptr()));
        if (!names || PyList_Sort(names.ptr()) != 0) throw py::error_already_set();
        for (py::handle k : names) {  // our own list: nothing else holds it
            PyObject* found = PyDict_GetItemWithError(value.ptr(), k.ptr());
            if (!found) {
                if (PyErr_Occurred()) throw py::error_already_set();
                PyErr_SetObject(PyExc_KeyError, k.ptr());  // removed by a comparison run meanwhile
                throw py::error_already_set();
            }
            py::object v = py::reinterpret_borrow<py::object>(found);
            bool is_list = PyList_Check(v.ptr()), is_dict = PyDict_Check(v.ptr());
            if (is_list || is_dict) get_keys_values(v, keys_list, values_list);
            keys_list.append(k);
            if (is_dict) continue;
            if (is_list) {
                for_each_item(v, [&](const py::object& item) {
                    // A dict item adds all of its member values; the recursion above already added
                    // its keys. Any other item is appended as it is.
                    if (!PyDict_Check(item.ptr())) return values_list.append(item);
                    py::object member_values = py::reinterpret_steal<py::object>(PyDict_Values(item.ptr()));
                    if (!member_values) throw py::error_already_set();
                    for_each_item(member_values, [&](const py::object& mv) { values_list.append(mv); });
                });
            } else {
                values_list.append(v);
            }
        }
    } else if (PyList_Check(value.ptr())) {
        // At this level a list adds only what its nested containers hold. Scalars directly inside
        // it add nothing, and so does any value that is neither a dict nor a list.
        for_each_item(value, [&](const py::object& item) {
            if (PyList_Check(item.ptr()) || PyDict_Check(item.ptr())) get_keys_values(item, keys_list, values_list);
        });
    }
}

}  // namespace orv::core
