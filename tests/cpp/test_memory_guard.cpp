// The memory guard with scripted readings, a recorded sleep and a recorded
// service manager.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <deque>

#include "orv_core/core/host/memory.hpp"
#include "orv_core/core/processes/process.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "recording_log.hpp"

namespace py = pybind11;
using namespace orv::core;

namespace {

// Each reading is handed out in MB from `readings_mb` and turned into bytes, and each command the
// guard would run is stored in `commands` with 0 as its answer. SetUp keeps the reader and
// `wait_scale` it replaces, and TearDown puts both back, so no later test sees the scripted reader
// or a zero scale.
struct Guard : testing::Test {
    std::deque<long long> readings_mb;
    std::vector<std::vector<std::string>> commands;
    py::object log;
    double old_scale = 1;
    MemoryReader old_reader;
    ScopedCommandRunner recorded_commands{[this](const std::vector<std::string>& argv, Discard) {
        commands.push_back(argv);
        return 0;
    }};

    void SetUp() override {
        log = recording_log();
        old_reader = memory_reader();
        memory_reader() = [this] {
            // Readings are used in turn, but the last one is kept and repeated for every later
            // call. For example, {400, 3000} yields 400, then 3000 on each call after that.
            long long mb = readings_mb.size() > 1 ? readings_mb.front() : readings_mb.back();
            if (readings_mb.size() > 1) readings_mb.pop_front();
            return mb * 1048576;
        };
        old_scale = settings().wait_scale;
        // The old scale was saved on the line above, so TearDown can restore whatever value the
        // settings held before this test.
        settings().wait_scale = 0;
    }
    void TearDown() override {
        memory_reader() = old_reader;
        settings().wait_scale = old_scale;
    }
    std::vector<std::pair<std::string, std::string>> records() { return recorded(log); }
    std::optional<long long> run(double minimum) {
        // The GIL is released for the whole call and taken back when `nogil` leaves scope, before
        // the optional result goes back to the test.
        py::gil_scoped_release nogil;
        return check_available_memory(minimum, "r1", log);
    }
};

}  // namespace

TEST_F(Guard, WaitsOnceThenAnswers) {
    readings_mb = {1024, 2000};
    // A reading equal to the minimum (1024 against 1024) is not enough. The guard logs one waiting
    // message with that reading, then answers with the next reading, 2000.
    EXPECT_EQ(run(1024), 2000);
    auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].second, "Not enough available memory (1024 MB) to process request r1, waiting");
}

TEST_F(Guard, MinimumAboveTheBoundWaitsUpToIt) {
    readings_mb = {1500, 2048, 2049};
    // Both 1500 and 2048 are at or below the minimum of 2048, so there are two waiting records.
    // Only 2049, strictly above it, is returned.
    EXPECT_EQ(run(2048), 2049);
    EXPECT_EQ(records().size(), 2u);
}

TEST_F(Guard, RestartThenRecovery) {
    readings_mb = {400, 3000};
    // A reading of 400 against a minimum of 1024 leads to an error record and one restart command
    // instead of a wait. The guard then answers with the following reading, 3000.
    EXPECT_EQ(run(1024), 3000);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], (std::vector<std::string>{"service", "orv_main", "restart"}));
    auto r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], (std::pair<std::string, std::string>{"error", "Not enough available memory (400 MB) to process request r1"}));
    EXPECT_EQ(r[1], (std::pair<std::string, std::string>{"info", "Quelvar AI ML will be restarted"}));
}

TEST_F(Guard, FailedReadingRestartsWithMinusOne) {
    // A reader that always throws makes the reading count as -1 MB, with the exception text quoted
    // in the first record. The test expects five restart commands and then no answer.
    memory_reader() = []() -> long long { throw std::runtime_error("no figures"); };
    EXPECT_EQ(run(1024), std::nullopt);
    EXPECT_EQ(commands.size(), 5u);
    auto r = records();
    EXPECT_EQ(r[0].second, "An error occurred while receiving available memory information: no figures ()");
    EXPECT_EQ(r[1].second, "Not enough available memory (-1 MB) to process request r1");
}
