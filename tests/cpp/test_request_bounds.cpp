// What a request may hold of a server's memory: the budget that connections
// share, the request's buffer of exact size, and the bound of its parse.
#include <gtest/gtest.h>
#include <pybind11/pybind11.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orv_core/core/bounds/byte_budget.hpp"
#include "orv_core/core/bounds/json_check.hpp"
#include "orv_core/core/bounds/request_buffer.hpp"
#include "orv_core/core/interp/held_bytes.hpp"
#include "orv_core/core/server/connection.hpp"

namespace py = pybind11;
using namespace orv::core;

TEST(ByteBudget, SharesStayWithinTheLimitAndGoBackWhole) {
    // Growth up to 500 held in all, work up to 750, new shares up to 1000.
    auto budget = ByteBudget::make(1000, 250, 250);
    auto a = budget->take(300);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->cover(250));  // already covered
    EXPECT_TRUE(a->cover(500));
    EXPECT_FALSE(a->cover(501));  // past the part for growth ...
    EXPECT_TRUE(a->add_work(250));  // ... which work may pass
    EXPECT_FALSE(a->add_work(1));
    EXPECT_EQ(a->size(), 750u);
    auto b = budget->take(250);  // new shares may take the rest
    ASSERT_TRUE(b);
    EXPECT_FALSE(budget->take(1));
    EXPECT_FALSE(b->add_work(1));
    EXPECT_FALSE(b->cover(251));
    EXPECT_EQ(budget->held(), 1000u);
    a.reset();
    EXPECT_EQ(budget->held(), 250u);
    EXPECT_TRUE(b->cover(500));
    EXPECT_TRUE(b->add_work(250));
    EXPECT_TRUE(budget->take(250));
    b.reset();
    EXPECT_EQ(budget->held(), 0u);
    EXPECT_FALSE(budget->take(1001));
}

TEST(ByteBudget, ManyThreadsNeverHoldMoreThanTheLimit) {
    auto budget = ByteBudget::make(64 << 10, 16 << 10);
    std::atomic<size_t> most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                auto share = budget->take(1024 + t);
                if (!share) continue;
                share->cover(4096 * (1 + i % 8));
                share->add_work(2048);
                size_t held = budget->held(), seen = most.load();
                while (held > seen && !most.compare_exchange_weak(seen, held)) {
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_LE(most.load(), 64u << 10);
    EXPECT_EQ(budget->held(), 0u);
}

TEST(ByteBudget, StepsHoldWhatTheyHoldAndWaitForRoomGivenBack) {
    // Growth up to 750 held in all, of which reading up to 650.
    auto budget = ByteBudget::make(1000, 250, 0, "x", 100);
    auto a = budget->take(100);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->cover(650));
    EXPECT_FALSE(a->cover(651));  // past the part for reading ...
    EXPECT_TRUE(a->settle(750));  // ... which a request already read may pass
    EXPECT_FALSE(a->settle(751));
    EXPECT_TRUE(a->settle(50));  // what it holds now: never below its first share
    EXPECT_EQ(a->size(), 100u);
    EXPECT_EQ(budget->held(), 100u);
    EXPECT_TRUE(a->settle(650));
    auto b = budget->take(100);  // 850 held: no room to grow
    ASSERT_TRUE(b);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    EXPECT_FALSE(b->settle(800, start + std::chrono::seconds(30)));  // never fits: no wait
    EXPECT_FALSE(b->cover(200, start + std::chrono::milliseconds(50)));
    std::thread giver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        a->settle(100);
    });
    EXPECT_TRUE(b->settle(300, Clock::now() + std::chrono::seconds(30)));  // waits for a's step
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    giver.join();
    EXPECT_EQ(b->size(), 300u);
    EXPECT_EQ(budget->held(), 400u);
    a.reset();
    b.reset();
    EXPECT_EQ(budget->held(), 0u);
}

TEST(ByteBudget, AShareIsTakenOverWhole) {
    auto budget = ByteBudget::make(1000, 0);
    auto old = budget->take(600);
    auto taken = budget->take_over(*old);
    EXPECT_EQ(taken->size(), 600u);
    EXPECT_EQ(old->size(), 0u);
    EXPECT_EQ(budget->held(), 600u);
    old.reset();  // gives back nothing: the new share holds it
    EXPECT_EQ(budget->held(), 600u);
    EXPECT_TRUE(taken->settle(0));  // never below what it took over
    EXPECT_EQ(taken->size(), 600u);
    taken.reset();
    EXPECT_EQ(budget->held(), 0u);
}

TEST(RequestBuffer, TakesExactlyTheStorageItIsGiven) {
    RequestBuffer buffer;
    buffer.reserve(100);
    EXPECT_EQ(buffer.capacity(), 100u);
    buffer.append("{\"a\": ");
    std::string text(200000, 'x');
    const size_t mapped = RequestBuffer::storage_for(text.size() + 6);
    EXPECT_EQ(mapped % 4096, 0u);
    EXPECT_LT(mapped - (text.size() + 6), 4096u);
    buffer.reserve(text.size() + 6);
    EXPECT_EQ(buffer.capacity(), mapped);
    buffer.append(text);
    EXPECT_EQ(buffer.view(), "{\"a\": " + text);
    buffer.reserve(4 * mapped);  // mapped storage grows with its bytes
    EXPECT_EQ(buffer.capacity(), RequestBuffer::storage_for(4 * mapped));
    EXPECT_EQ(buffer.view(), "{\"a\": " + text);
    RequestBuffer moved = std::move(buffer);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(moved.size(), text.size() + 6);
    buffer = std::move(moved);
    EXPECT_EQ(buffer.view().substr(0, 6), "{\"a\": ");
}

TEST(ReadRequestBuffer, GrowsOnlyAsFarAsTheBudgetAgrees) {
    py::object pair = py::module_::import("socket").attr("socketpair")();
    py::object ours = pair[py::int_(0)], peer = pair[py::int_(1)];
    const std::string request = "{\"a\": \"" + std::string(300000, 'x') + "\"}";
    std::thread writer([fd = peer.attr("fileno")().cast<int>(), &request] {
        for (size_t at = 0; at < request.size(); at += 10000)
            ::send(fd, request.data() + at, std::min<size_t>(10000, request.size() - at), MSG_NOSIGNAL);
    });
    std::vector<size_t> agreed;
    ReadLimits limits{1 << 20, 5.0, 0.5};
    limits.before_growing = [&](size_t capacity) { agreed.push_back(capacity); };
    RequestBuffer got;
    {
        ClientConnection conn(py::none(), ours);
        got = conn.read_request_buffer(limits);
    }
    writer.join();
    EXPECT_EQ(got.view(), request);
    ASSERT_FALSE(agreed.empty());
    EXPECT_EQ(got.capacity(), agreed.back());  // nothing beyond what was agreed to
    EXPECT_LT(got.capacity(), 2 * request.size());
    for (size_t i = 1; i < agreed.size(); ++i) EXPECT_GT(agreed[i], agreed[i - 1]);

    // A refusal ends the reading with the refusal's error.
    py::object pair2 = py::module_::import("socket").attr("socketpair")();
    py::object ours2 = pair2[py::int_(0)], peer2 = pair2[py::int_(1)];
    ::send(peer2.attr("fileno")().cast<int>(), request.data(), 60000, MSG_NOSIGNAL);
    limits.before_growing = [](size_t capacity) {
        if (capacity > 40000) throw std::runtime_error("no room");
    };
    {
        ClientConnection conn(py::none(), ours2);
        EXPECT_THROW(conn.read_request_buffer(limits), std::runtime_error);
    }
    for (const py::object& s : {ours, peer, ours2, peer2}) s.attr("close")();
}

// The bound holds against the interpreter's own JSON reader, measured.
TEST(JsonParseCost, BoundsWhatTheInterpreterTakes) {
    py::object json_loads = py::module_::import("json").attr("loads");
    py::module_ tracemalloc = py::module_::import("tracemalloc");
    auto repeat = [](const std::string& item, size_t n) {
        std::string s = "{\"a\": [";
        for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + item;
        return s + "]}";
    };
    auto nested = [](const std::string& open, const std::string& inner, const std::string& close, size_t n) {
        std::string s = "{\"a\": ";
        for (size_t i = 0; i < n; ++i) s += open;
        s += inner;
        for (size_t i = 0; i < n; ++i) s += close;
        return s + "}";
    };
    std::string keys = "{";
    for (int i = 0; i < 20000; ++i) keys += (i ? ",\"" : "\"") + std::to_string(i) + "\":[]";
    keys += "}";
    const std::string texts[] = {
        repeat("[]", 20000), repeat("{}", 20000), repeat("[[]]", 10000), repeat("[{}]", 10000),
        repeat("{\"\":{}}", 8000), repeat("0", 30000), repeat("1.5", 20000), repeat("\"ab\"", 20000),
        repeat("true", 20000), repeat(std::string(4000, '7'), 10), repeat("\"\\ud83d\\ude00\"", 5000),
        repeat("\"\xf0\x9f\x98\x80\"", 10000),
        // Wide characters make every character of a string take 4 bytes;
        // an escape makes the reader build it in a growing buffer.
        "{\"a\": \"\xf0\x9f\x98\x80" + std::string(60000, 'x') + "\"}",
        "{\"a\": \"\xf0\x9f\x98\x80\\n" + std::string(60000, 'x') + "\\n\"}",
        // A wider character at a string's end widens the buffer built so far.
        "{\"a\": \"" + std::string(60000, 'x') + "\\ud83d\\ude00\"}",
        "{\"a\": \"" + std::string(60000, 'x') + "\\u0100\"}",
        "{\"a\": \"" + std::string(30000, 'x') + "\xc3\xa9\\n" + std::string(30000, 'x') + "\xe4\xb8\xad\"}",
        repeat("\"" + std::string(60, 'x') + "\\/" + std::string(60, 'x') + "\"", 500),
        nested("[", "", "]", 450), nested("{\"a\":", "0", "}", 450), keys,
        "{\"geoip\": \"2001:db8::1\", \"request_id\": \"r-42\"}",
    };
    for (const std::string& text : texts) {
        py::str source(text);
        tracemalloc.attr("start")();
        py::object value = json_loads(source);
        size_t peak = tracemalloc.attr("get_traced_memory")()[py::int_(1)].cast<size_t>();
        tracemalloc.attr("stop")();
        EXPECT_LE(peak, json_parse_cost(text)) << text.substr(0, 60);
    }
    // A request of the firewall's size stays far below a connection's share,
    // and a long base64 value costs about its length.
    EXPECT_LT(json_parse_cost(texts[std::size(texts) - 1]), 4096u);
    const std::string base64 = "{\"body\": \"" + std::string(1 << 20, 'Q') + "\"}";
    EXPECT_LT(json_parse_cost(base64), base64.size() + 4096);
}

// The decoder's room at its peak, measured in the same way: counted within a
// few kilobytes above it, whatever the order of the classes of its
// characters (one emoji in ASCII text takes five bytes a byte, not six).
TEST(Utf8TextCost, CountsWhatTheDecoderTakes) {
    py::module_ tracemalloc = py::module_::import("tracemalloc");
    const std::string x(60000, 'x'), latin = "\xc3\xa9", bmp = "\xe4\xb8\xad", emoji = "\xf0\x9f\x98\x80";
    const std::string texts[] = {
        x, x + latin, x + bmp, x + emoji, emoji + x, latin + x + emoji, emoji + x + bmp, bmp + x + emoji,
        latin + x + bmp + x + emoji, latin + x + latin + bmp,
    };
    for (const std::string& text : texts) {
        py::bytes bytes(text);
        tracemalloc.attr("start")();
        py::object decoded = bytes.attr("decode")("utf-8");
        size_t peak = tracemalloc.attr("get_traced_memory")()[py::int_(1)].cast<size_t>();
        tracemalloc.attr("stop")();
        EXPECT_LE(peak, utf8_text_cost(text)) << text.substr(0, 8);
        EXPECT_LE(utf8_text_cost(text), peak + 4096) << text.substr(0, 8);
    }
    EXPECT_LT(utf8_text_cost(x), x.size() + 1024);
}

// The one pass over a received text counts what the separate counts do.
TEST(ReceivedText, OnePassCountsAsTheChecksDo) {
    const std::string x(3000, 'x'), b64(3000, 'Q');
    const std::string texts[] = {
        "{\"vhost\": \"a.test\", \"body\": \"" + b64 + "\", \"n\": [1, 2.5, -3e2, true, null, {}]}",
        "{\"comment\": \"\xd0\xa1\xd1\x8a\xd0\xb5\xd1\x88\xd1\x8c " + x + "\"}",
        "{\"a\": \"\xf0\x9f\x98\x80" + x + "\", \"\xc3\xa9\": \"\xe4\xb8\xad\"}",
        "{\"a\": \"" + x + "\\n\\u00e9\\ud83d\\ude00\\/\", \"b\": \"\xc3\xa9\\t\"}",
        "[{\"a\": 1}, {\"b\": \"\xe4\xb8\xad\"}]", "[]", "{}",
        // Bytes the strict decoder refuses, inside strings.
        "{\"a\": \"" + x + "\xff\"}", "{\"a\": \"\xc3\xa9" + x + "\xed\xa0\x80\"}", "{\"a\": \"\xe4\xb8\"}",
        "{\"a\": \"\xf4\x90\x80\x80\xf0\x9f\x98\x80\"}",
        // Not JSON, or JSON that is not an object.
        "{\"a\": \"" + x + "\xc3\xa9\"", "\"\xc3\xa9\"", "[1, 2]", x + "\xff", "",
    };
    for (const std::string& text : texts) {
        const ReceivedText received = check_received_text(text);
        EXPECT_EQ(received.json, is_json(text)) << text.substr(0, 40);
        EXPECT_EQ(received.decode_cost, utf8_decode_cost(text)) << text.substr(0, 40);
        EXPECT_EQ(received.parse_cost, received.json ? json_parse_cost(text) : 0) << text.substr(0, 40);
    }
}

// Bytes the strict decoder refuses: its error keeps a copy of all of them.
TEST(Utf8DecodeCost, CountsTheCopyThatTheDecodersErrorKeeps) {
    py::module_ tracemalloc = py::module_::import("tracemalloc");
    const std::string x(60000, 'x');
    const std::string refused[] = {
        x + "\x80", "\xff" + x, x + "\xc0\xaf", x + "\xed\xa0\x80", x + "\xf4\x90\x80\x80", x + "\xe4\xb8",
        "\xc3\xa9" + x + "\xe0\x80\x80",
    };
    for (const std::string& text : refused) {
        py::bytes bytes(text);
        tracemalloc.attr("start")();
        try {
            bytes.attr("decode")("utf-8");
            ADD_FAILURE() << "decoded: " << text.substr(0, 8);
        } catch (py::error_already_set& e) {
            // Measured: within a few kilobytes above what it takes.
            size_t peak = tracemalloc.attr("get_traced_memory")()[py::int_(1)].cast<size_t>();
            EXPECT_LE(peak, utf8_decode_cost(text)) << text.substr(0, 8);
            EXPECT_LE(utf8_decode_cost(text), peak + 4096) << text.substr(0, 8);
        }
        tracemalloc.attr("stop")();
    }
    // ASCII text with one byte that is not UTF-8 takes two bytes a byte, its
    // text one. Text the decoder takes costs what its decoding costs.
    EXPECT_GT(utf8_decode_cost(x + "\x80"), 2 * x.size());
    EXPECT_LT(utf8_text_cost(x + "\x80"), x.size() + 1024);
    for (const std::string& text : {x, x + "\xc3\xa9", x + "\xf0\x9f\x98\x80", x + "\xef\xbf\xbf"})
        EXPECT_EQ(utf8_decode_cost(text), utf8_text_cost(text)) << text.substr(text.size() - 4);
}

namespace {

// The texts of the held-bytes tests: ASCII, Latin-1, the basic plane, one
// emoji in ASCII text, a lone surrogate (as a decoded zone may hold one).
std::vector<py::object> held_texts() {
    py::object decode = py::module_::import("codecs").attr("decode");
    const std::string x(60000, 'x');
    std::vector<py::object> texts;
    for (const std::string& utf8 : {x, "\xc3\xa9" + x, std::string(20000, 'a') + "\xd0\xb6\xe4\xb8\xad" + x,
                                    "\xf0\x9f\x98\x80" + x, "\xed\xa0\x80" + x})
        texts.push_back(decode(py::bytes(utf8), "utf-8", "surrogatepass"));
    return texts;
}

// What the tracer itself takes while it traces.
constexpr size_t kTracer = 512;

size_t traced(py::module_& tracemalloc, int which) {
    return tracemalloc.attr("get_traced_memory")()[py::int_(which)].cast<size_t>();
}

}  // namespace

// A text is measured as the interpreter keeps it: its UTF-8 length exactly,
// and, once it has been asked for its UTF-8, with the copy it keeps.
TEST(HeldBytes, TextsWithTheUtf8TheyKeep) {
    py::module_ tracemalloc = py::module_::import("tracemalloc");
    for (const py::object& text : held_texts()) {
        const size_t utf8 = py::len(text.attr("encode")("utf-8", "surrogatepass"));
        EXPECT_EQ(text_utf8_size(text), utf8);
        const size_t before = text_storage(text);
        const Utf8Encoding encoding = utf8_encoding(text);
        tracemalloc.attr("start")();
        Py_ssize_t size = 0;
        const bool encoded = PyUnicode_AsUTF8AndSize(text.ptr(), &size) != nullptr;
        if (!encoded) PyErr_Clear();  // a lone surrogate: nothing kept
        // The tracer's own few hundred bytes aside.
        const size_t peak = traced(tracemalloc, 1), kept = traced(tracemalloc, 0);
        tracemalloc.attr("stop")();
        EXPECT_LE(peak, encoding.kept + encoding.room + kTracer);
        EXPECT_LE(kept, encoding.kept + kTracer);
        // A text that is not ASCII keeps its UTF-8; one that the strict
        // encoder refuses (a lone surrogate) keeps none, counted as if it did.
        const bool ascii = PyUnicode_IS_ASCII(text.ptr());
        EXPECT_EQ(encoding.kept, ascii ? 0 : utf8 + 1);
        EXPECT_EQ(text_storage(text), before + (encoded && !ascii ? utf8 + 1 : 0));
        // Kept now: asking again makes nothing.
        if (encoded) EXPECT_EQ(utf8_encoding(text).kept, 0u);
    }
}

// pickle.dumps of a request takes no more than counted beside it, and what
// it leaves kept with the request's texts is what was counted as kept.
TEST(HeldBytes, PicklingTakesNoMoreThanCounted) {
    py::module_ tracemalloc = py::module_::import("tracemalloc");
    py::object dumps = py::module_::import("pickle").attr("dumps");
    std::vector<py::dict> requests;
    for (const py::object& text : held_texts()) {
        py::dict request;
        request["request_id"] = "r1";
        request["body"] = text;
        py::list items;
        for (int i = 0; i < 2000; ++i) items.append(py::int_(i));
        request["items"] = items;
        requests.push_back(request);
    }
    for (const py::dict& request : requests) {
        const WrittenSize written = written_size(request);
        tracemalloc.attr("start")();
        py::bytes pickled = dumps(request, -1);
        const size_t peak = traced(tracemalloc, 1), held = traced(tracemalloc, 0);
        tracemalloc.attr("stop")();
        EXPECT_LE(peak, written.pickling_peak());
        EXPECT_LE(py::len(pickled), written.total);
        EXPECT_LE(held - std::min(held, py::len(pickled)), written.kept + kTracer);
    }
}
