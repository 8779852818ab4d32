// What a peer's failures may cost the log: each kind of message at most once
// per interval, and a peer's value shown in a thousand characters of its
// notation, never built whole.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <optional>
#include <string>

#include "orv_core/core/interp/shortened_repr.hpp"
#include "orv_core/core/state/message_rate.hpp"
#include "orv_core/core/text/secrets.hpp"
#include "orv_core/core/text/text.hpp"

namespace py = pybind11;
using namespace orv::core;

TEST(MessageRate, OneLinePerIntervalThenTheCountHeldBack) {
    MessageRate rate(1.0);
    struct Step {
        double at;
        std::optional<size_t> written;  // the count held back, when written
    };
    const Step steps[] = {
        {100.0, 0},             // the first is written at once
        {100.2, std::nullopt},  // held back ...
        {100.9, std::nullopt},
        {101.0, 2},             // ... and counted on the next line written
        {101.5, std::nullopt},
        {105.0, 1},             // a quiet spell: the next line carries what came before it
        {106.0, 0},
    };
    for (const Step& s : steps) EXPECT_EQ(rate.admit(s.at), s.written) << s.at;
    EXPECT_EQ(with_held_back("m", 0), "m");
    EXPECT_EQ(with_held_back("m", 3), "m (held back since the last message of this kind: 3)");
}

// A count that no later line of its kind carries is written on its own once
// the interval has passed and the kind has come to rest; while messages keep
// coming, the next one written carries it.
TEST(MessageRate, ACountNoLaterLineCarriesIsWrittenOnItsOwn) {
    MessageRate rate(1.0);
    EXPECT_EQ(rate.overdue(100.0), std::nullopt);  // nothing held back
    EXPECT_EQ(rate.admit(100.0), 0u);
    EXPECT_EQ(rate.admit(100.5), std::nullopt);
    EXPECT_EQ(rate.admit(100.9), std::nullopt);
    EXPECT_EQ(rate.overdue(100.95), std::nullopt);  // its second has not passed
    EXPECT_EQ(rate.overdue(101.1), std::nullopt);   // held back a moment ago: more may come
    EXPECT_EQ(rate.overdue(101.2), 2u);             // then the count alone ...
    EXPECT_EQ(rate.overdue(101.5), std::nullopt);   // ... once
    EXPECT_EQ(rate.admit(101.9), std::nullopt);     // it counts as the kind's line
    EXPECT_EQ(rate.admit(103.5), 1u);
    EXPECT_EQ(rate.admit(104.0), std::nullopt);
    EXPECT_EQ(rate.admit(104.45), std::nullopt);
    EXPECT_EQ(rate.overdue(104.6), std::nullopt);  // still coming: the next line written carries it
    EXPECT_EQ(rate.admit(104.65), 2u);
    EXPECT_EQ(held_back_line("ML: data not in JSON format: {}", 7),
              "ML: data not in JSON format: ... (7 held back since the last message of this kind)");
    EXPECT_EQ(held_back_line("An error occurred while extracting {} from request {}: {}", 1),
              "An error occurred while extracting ... from request ...: ... (1 held back since the last message of "
              "this kind)");
}

// Against the interpreter's repr(): every code point in a text (quotes,
// escapes, what str.isprintable() keeps), the containers and the scalars a
// JSON parse gives, and the cut of a long notation.
TEST(ShortenedRepr, IsTheInterpreterReprShortened) {
    py::object repr = py::module_::import("builtins").attr("repr");
    auto expected = [&](py::handle value, size_t shown) {
        py::str whole = repr(value);
        const size_t n = py::len(whole);
        std::string head = py::str(whole[py::slice(0, static_cast<py::ssize_t>(shown), 1)]);
        return n <= shown ? head : head + "... (" + std::to_string(n) + " characters)";
    };
    py::dict scope;
    py::exec(R"(
every = ''.join(map(chr, range(0x110000)))
values = [every, "it's", 'say "x"', 'both \' and "', '', 'a\\b', '\x7f\x80\xa0\xad\u2028\U000e0001\U0001f600',
          {}, [], (), (1,), (1, 'x'), {'a': [1, 2.5, -0.0, 1e300, 10**400, True, False, None], 'b': {'c': []}},
          ['\x80' * 5000], {'k\n': 'v\t'}]
)", scope);
    for (py::handle v : scope["values"]) {
        EXPECT_EQ(shortened_repr(v), expected(v, 1000)) << expected(v, 100);
        EXPECT_EQ(shortened_repr(v, 1 << 24), expected(v, 1 << 24));
    }
}

// A secret or a URL's user information that the cut splits is masked whole,
// as a shortened text shows it: the log's masking no longer sees it whole.
TEST(ShortenedRepr, WhatTheCutSplitsIsMasked) {
    add_known_secret("Repr-Cut-Secret-9q");
    py::object repr = py::module_::import("builtins").attr("repr");
    for (const char* tail : {"Repr-Cut-Secret-9q and more", "http://ops:Repr-Pw-3z@p.test:8080/ and more"}) {
        for (size_t before : {990, 995, 1000}) {
            py::dict value;
            value["k"] = py::str(std::string(before - 8, 'x') + tail);  // {'k': ' takes 7 characters
            const std::string whole = py::str(repr(value));
            const std::string shown = shortened_repr(value);
            EXPECT_EQ(shown, shortened(whole)) << before << tail;
            EXPECT_EQ(shown.find("Repr-"), std::string::npos) << shown.substr(980);
        }
    }
}

TEST(ShortenedRepr, ARecursiveValueIsAnError) {
    py::dict scope;
    py::exec("x = []\nx.append(x)", scope);
    EXPECT_THROW(shortened_repr(scope["x"]), py::error_already_set);
}
