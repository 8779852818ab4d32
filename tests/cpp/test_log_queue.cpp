// The inter-process queue of log records: whole records in order, a put that
// never waits for the listener, writers killed at any moment, the main
// process's bounded backlog, descriptors in flight at their limit, and the
// counts of what was lost.
#include <gtest/gtest.h>
#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <thread>
#include <string>
#include <vector>

#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/state/log_backlog.hpp"
#include "orv_core/core/state/log_queue.hpp"

using namespace orv::core;
namespace py = pybind11;

namespace {

// A record of `size` characters that says who put it and where in its run.
py::str record(const std::string& who, int n, size_t size) {
    std::string text = who + ":" + std::to_string(n) + ":";
    text.resize(std::max(size, text.size()), 'r');
    return py::str(text);
}

// The size of a killed writer's record `i`: in a file, at the largest a
// message holds itself, small.
size_t written_size(int i) { return i % 3 == 0 ? 200 << 10 : i % 3 == 1 ? 65536 : 100; }

std::string next(LogQueue& q) { return q.get(true, 30.0).cast<std::string>(); }

// The next record, or the message of a note the queue put in among them.
std::string next_or_note(LogQueue& q) {
    py::object got = q.get(true, 30.0);
    if (py::isinstance<py::str>(got)) return got.cast<std::string>();
    return "note: " + got.attr("getMessage")().cast<std::string>();
}

// The count a note of lost records gives ("...: N records ..."), 0 for a
// record.
long lost_in(const std::string& got) {
    const std::string prefix = "note: An error occurred while storing log records to queue: ";
    if (got.rfind(prefix, 0) != 0) return 0;
    return std::stol(got.substr(prefix.size()));
}

// The setting log_backlog_bytes at `bytes` for a test's queues.
struct BacklogBound {
    explicit BacklogBound(long long bytes) : old(settings().log_backlog_bytes) {
        settings().log_backlog_bytes = bytes;
    }
    ~BacklogBound() { settings().log_backlog_bytes = old; }
    long long old;
};

// What the test's process writes on standard output meanwhile, in a file.
class CapturedOutput {
public:
    CapturedOutput() : file_(std::tmpfile()), saved_(::dup(STDOUT_FILENO)) {
        ::fflush(stdout);
        ::dup2(::fileno(file_), STDOUT_FILENO);
    }
    ~CapturedOutput() {
        ::fflush(stdout);
        const std::string captured = text();
        ::dup2(saved_, STDOUT_FILENO);
        // The test framework's own report of a failure went there too.
        if (::testing::Test::HasFailure()) std::fputs(captured.c_str(), stderr);
        ::close(saved_);
        std::fclose(file_);
    }
    std::string text() {
        std::string out(static_cast<size_t>(::lseek(::fileno(file_), 0, SEEK_END)), '\0');
        ::pread(::fileno(file_), out.data(), out.size(), 0);
        return out;
    }

private:
    std::FILE* file_;
    int saved_;
};

// Forks a child that runs `body` (with the GIL, as the parent held it) and
// ends; its pid.
template <class Body>
pid_t fork_child(Body body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        PyOS_AfterFork_Child();
        body();
        ::_exit(0);
    }
    return pid;
}

}  // namespace

TEST(LogQueue, RecordsOfEverySizeArriveWholeAndInOrder) {
    LogQueue q;
    // Around the largest record a message holds itself, and one of 4 MiB,
    // which travels in a file.
    const std::vector<size_t> sizes = {1, 65000, 65536, 70000, 4 << 20, 10};
    for (size_t i = 0; i < sizes.size(); ++i) q.put(record("p", static_cast<int>(i), sizes[i]));
    for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(next(q), std::string(record("p", static_cast<int>(i), sizes[i])));
    EXPECT_THROW(q.get(false, std::nullopt), py::error_already_set);  // queue.Empty
}

TEST(LogQueue, ALogRecordArrivesWithWhatItsLineShows) {
    LogQueue q;
    py::module_ logging = py::module_::import("logging");
    py::object sent = logging.attr("makeLogRecord")(py::dict(
        py::arg("name") = "MAIN", py::arg("levelno") = 30, py::arg("levelname") = "WARNING",
        py::arg("msg") = std::string(100000, 'm'), py::arg("created") = 1765000000.25, py::arg("msecs") = 250.0,
        py::arg("exc_text") = "Traceback ...", py::arg("pathname") = "/somewhere.py"));
    q.put(sent);
    py::object got = q.get(true, 30.0);
    ASSERT_TRUE(py::isinstance(got, logging.attr("LogRecord")));
    py::object format = logging.attr("Formatter")("%(asctime)s %(name)-12s %(levelname)-8s %(message)s");
    EXPECT_EQ(format.attr("format")(got).cast<std::string>(), format.attr("format")(sent).cast<std::string>());
}

TEST(LogQueue, APutNeverWaitsForTheListener) {
    LogQueue q;
    // 64 MiB while nothing reads: far past what the socket holds. The rest
    // waits in this process and goes as the listener takes it.
    BacklogBound room(256 << 20);
    constexpr int kRecords = 1024;
    for (int i = 0; i < kRecords; ++i) q.put(record("p", i, 64 << 10));
    for (int i = 0; i < kRecords; ++i) ASSERT_EQ(next(q), std::string(record("p", i, 64 << 10)));
}

TEST(LogQueue, AChildForkedWhileRecordsWaitSendsOnlyItsOwn) {
    LogQueue q;
    constexpr int kWaiting = 256;  // 16 MiB: some wait in this process
    for (int i = 0; i < kWaiting; ++i) q.put(record("parent", i, 64 << 10));
    pid_t child = fork_child([&] {
        q.put(record("child", 0, 10));
        send_waiting_log_records();
    });
    std::vector<std::string> got;
    for (int i = 0; i < kWaiting + 1; ++i) got.push_back(next(q));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    std::vector<std::string> parents;
    for (const std::string& r : got)
        if (r.rfind("parent:", 0) == 0) parents.push_back(r);
    ASSERT_EQ(parents.size(), static_cast<size_t>(kWaiting));  // each once
    for (int i = 0; i < kWaiting; ++i) EXPECT_EQ(parents[i], std::string(record("parent", i, 64 << 10)));
    EXPECT_EQ(std::count(got.begin(), got.end(), std::string(record("child", 0, 10))), 1);
    EXPECT_THROW(q.get(false, std::nullopt), py::error_already_set);
}

TEST(LogQueue, WritersKilledAtAnyMomentCostOnlyTheirOwnRecords) {
    LogQueue q;
    // Writers that put records of every size without end, killed once each
    // has had some of its records read: at a moment of its writing the test
    // does not choose, the same for every writer.
    for (int round = 0; round < 8; ++round) {
        const std::string who = "w" + std::to_string(round);
        pid_t writer = fork_child([&] {
            for (int i = 0;; ++i) q.put(record(who, i, written_size(i)));
        });
        for (int i = 0; i < 20 + round * 7; ++i) {
            std::string r = next(q);
            ASSERT_EQ(r, std::string(record(who, i, written_size(i))));
        }
        ::kill(writer, SIGKILL);
        ASSERT_EQ(::waitpid(writer, nullptr, 0), writer);
        // What it had sent comes whole and in order, then this process's.
        q.put(record("after", round, 10));
        for (int i = 20 + round * 7;; ++i) {
            std::string r = next(q);
            if (r == std::string(record("after", round, 10))) break;
            ASSERT_EQ(r, std::string(record(who, i, written_size(i))));
        }
    }
}

TEST(LogBacklog, KeepsRecordsInOrderWithinItsBoundAndGivesBlocksBack) {
    LogBacklog b(4 * LogBacklog::kBlock);
    std::string out;
    EXPECT_FALSE(b.pop(out));
    // Small records across blocks, and one larger than a block.
    const std::string big(LogBacklog::kBlock + 10, 'b');
    std::vector<std::string> kept;
    for (int i = 0; i < 5000; ++i) kept.push_back("record " + std::to_string(i) + std::string(i % 97, 'x'));
    kept.insert(kept.begin() + 2500, big);
    for (const std::string& r : kept) ASSERT_TRUE(b.push(r));
    // Full: what would pass the bound is refused, and nothing else changes.
    EXPECT_FALSE(b.push(std::string(3 * LogBacklog::kBlock, 'f')));
    EXPECT_LE(b.mapped(), 4 * LogBacklog::kBlock);
    for (const std::string& r : kept) {
        ASSERT_TRUE(b.pop(out));
        ASSERT_EQ(out, r);
    }
    EXPECT_TRUE(b.empty());
    // Every block back to the system but the last one and a spare.
    EXPECT_LE(b.mapped(), 2 * b.block_size());
    EXPECT_TRUE(b.push(""));
    ASSERT_TRUE(b.pop(out));
    EXPECT_EQ(out, "");
}

TEST(LogBacklog, RefusesARecordOnlyWhileThereIsNoRoomForIt) {
    // Records of every size, a few larger than a block, put and taken in
    // runs of random length, checked against a plain queue: every record
    // comes back whole and in order, the mapped memory stays within the
    // bound, and a record is refused exactly when what waits and it would
    // pass what the bound's blocks hold: once the bound has been reached,
    // each record taken is room for the next at once.
    for (const size_t bound : {size_t{1} << 20, size_t{300} << 10, size_t{4} << 20}) {
        LogBacklog b(bound);
        const size_t capacity = bound / b.block_size() * b.block_size();
        std::deque<std::string> model;
        size_t held = 0;
        unsigned seed = 7;
        const auto random = [&seed](size_t n) {
            seed = seed * 1103515245 + 12345;
            return (seed >> 8) % n;
        };
        std::string out;
        size_t refused = 0;
        for (int run = 0; run < 400; ++run) {
            // Now and then everything is taken.
            const size_t puts = random(400), takes = run % 50 == 49 ? model.size() : random(300);
            for (size_t i = 0; i < puts; ++i) {
                const size_t size = random(50) == 0 ? random(3 * b.block_size()) : random(2000);
                std::string r = std::to_string(run) + "/" + std::to_string(i) + "/";
                r.resize(std::max(size, r.size()), static_cast<char>('a' + i % 26));
                const bool fits = held + 4 + r.size() <= capacity;
                ASSERT_EQ(b.push(r), fits) << "bound " << bound << ", " << held << " held, record of " << r.size();
                ASSERT_LE(b.mapped(), bound);
                if (!fits) {
                    ++refused;
                    continue;
                }
                held += 4 + r.size();
                model.push_back(std::move(r));
            }
            for (size_t i = 0; i < takes && !model.empty(); ++i) {
                ASSERT_TRUE(b.pop(out));
                ASSERT_EQ(out, model.front());
                held -= 4 + out.size();
                model.pop_front();
            }
        }
        EXPECT_GT(refused, 0u);  // the bound was reached
        while (!model.empty()) {
            ASSERT_TRUE(b.pop(out));
            ASSERT_EQ(out, model.front());
            model.pop_front();
        }
        EXPECT_FALSE(b.pop(out));
    }
}

TEST(LogBacklog, ARecordAboutTheSizeOfABlockMapsNothingWhileFewWait) {
    // Records of 100 KB taken about as they come: the blocks they lie in are
    // used again, none is mapped anew.
    LogBacklog b(64 << 20);
    const std::string r(100000, 'r');
    std::string out;
    ASSERT_TRUE(b.push(r));
    ASSERT_TRUE(b.push(r));
    ASSERT_TRUE(b.push(r));  // on into a second block
    const size_t mapped = b.mapped();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(b.pop(out));
        ASSERT_TRUE(b.push(r));
        ASSERT_LE(b.mapped(), mapped + b.block_size());
    }
}

TEST(LogQueue, PastItsBoundTheBacklogCountsWhatItDropsAndSaysSoInItsPlace) {
    // A listener that takes nothing while 4 MiB of records come: the backlog
    // of 1 MiB keeps the first ones, counts the rest, and the note comes
    // before the next record it keeps again, once the listener has caught up.
    BacklogBound small(1 << 20);
    CapturedOutput output;
    LogQueue q;
    q.put(record("p", -1, 10));
    ASSERT_EQ(next(q), std::string(record("p", -1, 10)));  // the reader runs
    constexpr int kRecords = 64;
    for (int i = 0; i < kRecords; ++i) q.put(record("p", i, 64000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // read into the backlog meanwhile
    std::vector<std::string> got;
    for (;;) {
        try {
            got.push_back(q.get(true, 0.5).cast<std::string>());
        } catch (const py::error_already_set&) {  // queue.Empty: all kept ones taken
            break;
        }
    }
    q.put(record("after", 0, 10));
    got.push_back(next_or_note(q));
    EXPECT_EQ(next_or_note(q), std::string(record("after", 0, 10)));
    // The kept ones are the first, whole and in order; the note counts the rest.
    const long kept = static_cast<long>(got.size()) - 1;
    EXPECT_GE(kept, 10);
    for (long i = 0; i < kept; ++i) EXPECT_EQ(got[i], std::string(record("p", static_cast<int>(i), 64000)));
    EXPECT_EQ(lost_in(got.back()), kRecords - kept);
    EXPECT_NE(got.back().find("records were lost: the log file took none while 1 MiB of them waited"), std::string::npos);
    EXPECT_NE(output.text().find(std::to_string(kRecords - kept) + " records were lost"), std::string::npos);
}

TEST(LogQueue, LargeRecordsWaitWhileTheDescriptorsInFlightAreAtTheirLimit) {
    // A writer as the service runs under its unit (no privilege to pass the
    // limit, at a low limit of open files) puts large records, each in a
    // file, while nothing reads: far more files than its limit are to travel.
    LogQueue q;
    constexpr int kRecords = 80;
    pid_t writer = fork_child([&] {
        const rlimit low{32, 32};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        for (int i = 0; i < kRecords; ++i) q.put(record("w", i, 100 << 10));
        send_waiting_log_records();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < kRecords; ++i) ASSERT_EQ(next(q), std::string(record("w", i, 100 << 10)));
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_EQ(status, 0);
}

TEST(LogQueue, RecordsDroppedByEndingProcessesAreSaidAsTheirSum) {
    // Four processes end within the same second while nothing reads: each
    // drops what the socket could not take in time. Standard output and the
    // log say the sum.
    CapturedOutput output;
    LogQueue q;
    constexpr int kWriters = 4, kRecords = 64;
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.push_back(fork_child([&, w] {
            for (int i = 0; i < kRecords; ++i) q.put(record("w" + std::to_string(w), i, 60000));
            send_waiting_log_records();
        }));
    for (pid_t w : writers) ASSERT_EQ(::waitpid(w, nullptr, 0), w);
    long received = 0, noted = 0;
    while (noted == 0 || received + noted < kWriters * kRecords) {
        const std::string got = next_or_note(q);
        if (const long lost = lost_in(got)) {
            noted += lost;
        } else {
            ++received;
        }
    }
    EXPECT_EQ(received + noted, kWriters * kRecords);
    EXPECT_GT(noted, 0);
    // Standard output: every count said within a second of the reader's.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    q.put(record("tick", 0, 10));
    EXPECT_EQ(next(q), std::string(record("tick", 0, 10)));
    const std::string said = output.text();
    long said_sum = 0;
    const std::string prefix = "An error occurred while storing log records to queue: ";
    for (size_t at = said.find(prefix); at != std::string::npos; at = said.find(prefix, at + 1))
        said_sum += std::stol(said.substr(at + prefix.size()));
    EXPECT_EQ(said_sum, noted) << said;
}

namespace {

// Waits until standard output's lines saying records were lost with
// `cause` sum to at least `count` (they come once a second at most); their
// sum.
long said_lost(CapturedOutput& output, const std::string& cause, long count) {
    const std::string prefix = "An error occurred while storing log records to queue: ";
    long sum = 0;
    for (int i = 0; i < 100; ++i) {
        const std::string said = output.text();
        sum = 0;
        for (size_t at = said.find(prefix); at != std::string::npos; at = said.find(prefix, at + 1)) {
            const size_t end = said.find('\n', at);
            if (said.substr(at, end - at).find(cause) != std::string::npos) sum += std::stol(said.substr(at + prefix.size()));
        }
        if (sum >= count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return sum;
}

}  // namespace

TEST(LogQueue, OnceTheListenerTakesAgainARecordIsDroppedOnlyWhileThereIsNoRoomForIt) {
    // A backlog of 1000 KiB (16 blocks of 60 KiB) holds 15 records of 64 KB
    // while the listener takes none; the others are dropped. Once the
    // listener has taken one, the next record finds room at once and is
    // kept, after the note of the loss, which names the bound as it was
    // set; the one after it finds none and is dropped.
    BacklogBound bound(1000 << 10);
    CapturedOutput output;
    LogQueue q;
    q.put(record("p", -1, 10));
    ASSERT_EQ(next(q), std::string(record("p", -1, 10)));  // the reader runs
    constexpr int kRecords = 64, kKept = 15;
    for (int i = 0; i < kRecords; ++i) q.put(record("p", i, 64000));
    const std::string full = "the log file took none while 1000 KiB of them waited";
    ASSERT_EQ(said_lost(output, full, kRecords - kKept), kRecords - kKept) << output.text();
    EXPECT_EQ(next(q), std::string(record("p", 0, 64000)));
    q.put(record("a", 0, 64000));
    q.put(record("b", 0, 64000));
    // "b" said lost (taken before the listener makes room again).
    ASSERT_EQ(said_lost(output, full, kRecords - kKept + 1), kRecords - kKept + 1) << output.text();
    for (int i = 1; i < kKept; ++i) ASSERT_EQ(next_or_note(q), std::string(record("p", i, 64000)));
    const std::string note = next_or_note(q);
    EXPECT_EQ(lost_in(note), kRecords - kKept);
    EXPECT_NE(note.find(full), std::string::npos) << note;
    EXPECT_EQ(next_or_note(q), std::string(record("a", 0, 64000)));
    q.put(record("c", 0, 10));
    const std::string second = next_or_note(q);
    EXPECT_EQ(lost_in(second), 1) << second;  // "b"
    EXPECT_EQ(next_or_note(q), std::string(record("c", 0, 10)));
}

TEST(LogQueue, ALargeRecordWhoseFileCannotBeReceivedIsCountedAndSaid) {
    // A writer puts a record of 100 KiB (it travels in a file) and a small
    // one, first while this process can open files, then while it is at its
    // limit of open files: the kernel then drops the file from the message.
    // The first comes whole; the second is counted lost, said on standard
    // output and in the log before the next record.
    CapturedOutput output;
    LogQueue q;
    q.put(record("p", -1, 10));
    ASSERT_EQ(next(q), std::string(record("p", -1, 10)));  // the reader runs
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t writer = fork_child([&] {
        for (int round = 0; round < 2; ++round) {
            char c;
            if (::read(go[0], &c, 1) != 1) ::_exit(2);
            q.put(record("w", 2 * round, 100 << 10));
            q.put(record("w", 2 * round + 1, 10));
            send_waiting_log_records();
        }
    });
    ASSERT_EQ(::write(go[1], "1", 1), 1);
    EXPECT_EQ(next(q), std::string(record("w", 0, 100 << 10)));
    EXPECT_EQ(next(q), std::string(record("w", 1, 10)));

    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    const rlimit low{std::min<rlim_t>(old.rlim_cur, 1024), old.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filling;
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) filling.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    ASSERT_EQ(::write(go[1], "2", 1), 1);
    const std::string note = next_or_note(q);
    const std::string after = next_or_note(q);
    for (int fd : filling) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    const std::string cause = "records were lost: their files could not be received: [Errno 24] Too many open files";
    EXPECT_EQ(lost_in(note), 1) << note;
    EXPECT_NE(note.find(cause), std::string::npos) << note;
    EXPECT_EQ(after, std::string(record("w", 3, 10)));
    EXPECT_EQ(said_lost(output, cause, 1), 1) << output.text();
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_EQ(status, 0);
    ::close(go[0]);
    ::close(go[1]);
}
