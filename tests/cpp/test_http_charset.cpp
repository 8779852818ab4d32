// The charset decision of the HTTP client against the interpreter's own codec
// look-up: for every codec module and alias the interpreter knows, in several
// spellings, the name selects a linear-time codec exactly when codecs.lookup
// resolves it to one, and then to the same codec.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include "orv_core/core/http/charset.hpp"

namespace py = pybind11;
using orv::core::http::linear_codec;

namespace {

// Every codec module and alias, each also upper-cased, with "-" and " " for
// "_", wrapped in punctuation, with "." for "_", and with a non-ASCII letter
// before and after it; a few names no table holds.
std::vector<std::string> spellings() {
    py::dict scope;
    py::exec(R"(
import encodings, encodings.aliases, pkgutil
base = sorted({m.name for m in pkgutil.iter_modules(encodings.__path__)} | set(encodings.aliases.aliases))
names = []
for n in base:
    names += [n, n.upper(), n.replace("_", "-"), n.replace("_", " "), "--" + n + " ;", n.replace("_", "."),
              "\u00e9" + n, n + "\u00e9"]
names += ["", "-", "x-unknown", "utf-8-x", "utf..8", "utf_8.", "windows-1251", "UTF8", "ISO_8859-1:1987",
          "l1", "latin-1", "cp65001", "u8", "punycode", "idna", "koi8-r", "shift_jis"]
)",
             scope);
    return scope["names"].cast<std::vector<std::string>>();
}

}  // namespace

TEST(HttpCharset, AgreesWithTheInterpretersLookUp) {
    py::dict scope;
    py::exec(R"(
import codecs
def linear(name):
    try:
        codec = codecs.lookup(name).name
    except (LookupError, ValueError):
        return None
    windows = codec == "cp874" or (len(codec) == 6 and codec.startswith("cp125"))
    if codec in ("utf-8", "ascii") or codec.startswith(("iso8859-", "utf-16", "utf-32")) or windows:
        return codec
    return None
)",
             scope);
    py::object linear = scope["linear"];
    py::object lookup = py::module_::import("codecs").attr("lookup");
    size_t known = 0;
    for (const std::string& name : spellings()) {
        py::object want = linear(py::str(name));
        std::optional<std::string> got = linear_codec(name);
        ASSERT_EQ(want.is_none(), !got.has_value()) << name;
        if (got) {
            ++known;
            EXPECT_EQ(lookup(*got).attr("name").cast<std::string>(), want.cast<std::string>()) << name;
        }
    }
    EXPECT_GT(known, 500u);
}

TEST(HttpCharset, NamesTheInterpreterCannotLookUpAreUnknown) {
    for (std::string name : {std::string("utf-8\0", 6), std::string("utf-8\xff"), std::string("\xed\xa0\x80utf-8"),
                             std::string("latin-1\xc3")})
        EXPECT_FALSE(linear_codec(name).has_value()) << name;
}
