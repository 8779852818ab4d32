// The nginx reload a replacement owes: marked on disk from before the renames
// until the reload has run, owed too when the directory cannot be synced
// after the renames, and paid at the next start when the process ended in
// between.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "orv_core/core/files/files.hpp"
#include "orv_core/core/files/installer.hpp"
#include "orv_core/core/files/owed_reload.hpp"
#include "orv_core/core/processes/process.hpp"
#include "recording_log.hpp"

namespace py = pybind11;
namespace fs = std::filesystem;
using namespace orv::core;

namespace {

const std::vector<std::string> kReload{"service", "nginx", "reload"};
const std::string kSaveFailed = "An error occurred while processing data in nginx_save_data: ";

struct OwedReload : testing::Test {
    py::object log = recording_log();
    fs::path dir;
    // At each nginx reload: the files named in `watched`, and whether each
    // one's marker is there.
    std::vector<std::string> watched;
    std::vector<std::vector<std::pair<std::string, bool>>> at_reload;
    int reload_status = 0;
    ScopedCommandRunner commands{[this](const std::vector<std::string>& argv, Discard) {
        if (argv != kReload) return 3;  // the nginx-debug status: not running
        std::vector<std::pair<std::string, bool>> seen;
        for (const std::string& f : watched) seen.emplace_back(content(f), fs::exists(f + ".reload"));
        at_reload.push_back(seen);
        return reload_status;
    }};

    void SetUp() override {
        dir = fs::temp_directory_path() / ("orv-owed-reload-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "certs");
        fs::create_directories(dir / "private");
    }
    void TearDown() override { fs::remove_all(dir); }

    static std::string content(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (auto& r : recorded(log)) out.push_back(r.second);
        return out;
    }
    // Every name below `dir`, sorted.
    std::vector<std::string> tree() {
        std::vector<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
        std::sort(out.begin(), out.end());
        return out;
    }
    void save_list(const std::string& text) {
        nginx_save_data(py::str("dyn_db"), py::none(), py::str((dir / "wl.db").string()), py::str(text), log);
    }
    void save_pair(const std::string& crt, const std::string& key) {
        py::dict record;
        record["name"] = "a";
        record["certificate"] = crt;
        record["certificate_key"] = key;
        py::list dirs;
        dirs.append((dir / "certs").string());
        dirs.append((dir / "private").string());
        nginx_save_data(py::str("certificate"), dirs, py::str("a"), record, log);
    }
};

}  // namespace

TEST_F(OwedReload, MarkedFromBeforeTheRenamesUntilTheReloadHasRun) {
    watched = {(dir / "wl.db").string(), (dir / "certs/a.crt").string()};
    save_list("192.0.2.1\n");
    save_pair("C\n", "K\n");
    save_pair("C\n", "K\n");  // unchanged: nothing owed, no reload
    ASSERT_EQ(at_reload.size(), 2u);
    // the new file in place and its reload marked, when the reload runs
    EXPECT_EQ(at_reload[0][0], std::make_pair(std::string("192.0.2.1\n"), true));
    EXPECT_EQ(at_reload[1][1], std::make_pair(std::string("C\n"), true));
    // and nothing of it left once it has run
    EXPECT_EQ(tree(), (std::vector<std::string>{"certs", "certs/a.crt", "private", "private/a.key", "wl.db"}));
}

// The renames took place, the directory could not be synced after them: the
// new content is in place, so its reload follows all the same.
TEST_F(OwedReload, ADirectoryThatCannotBeSyncedAfterTheRenamesStillOwesTheReload) {
    watched = {(dir / "wl.db").string(), (dir / "certs/a.crt").string()};
    std::vector<std::string> synced;
    ScopedDirectorySync failing{[&](const std::string& d) {
        synced.push_back(d);
        throw OsError(EIO, d);
    }};
    const std::string eio = "[Errno 5] Input/output error: '";
    save_list("192.0.2.1\n");
    save_pair("C\n", "K\n");
    ASSERT_EQ(at_reload.size(), 2u);
    EXPECT_EQ(at_reload[0][0], std::make_pair(std::string("192.0.2.1\n"), true));
    EXPECT_EQ(at_reload[1][1], std::make_pair(std::string("C\n"), true));
    EXPECT_EQ(content(dir / "private/a.key"), "K\n");
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "File " + (dir / "wl.db").string() + " has been updated",
                              kSaveFailed + eio + dir.string() + "'",
                              "Command \"service nginx reload\" completed successfully",
                              "File " + (dir / "certs/a.crt").string() + " has been updated",
                              "File " + (dir / "private/a.key").string() + " has been updated",
                              kSaveFailed + eio + (dir / "certs").string() + "'",
                              "Command \"service nginx reload\" completed successfully",
                          }));
    EXPECT_EQ(tree(), (std::vector<std::string>{"certs", "certs/a.crt", "private", "private/a.key", "wl.db"}));
}

// A rename that fails replaces nothing: no reload, nothing owed.
TEST_F(OwedReload, ARenameThatFailsOwesNothing) {
    fs::create_directory(dir / "wl.db");  // a directory in the file's place
    save_list("x");
    EXPECT_TRUE(at_reload.empty());
    EXPECT_EQ(tree(), (std::vector<std::string>{"certs", "private", "wl.db"}));
}

// What a process that ended between the renames and the reload left: the
// next start reloads nginx once for all of it.
TEST_F(OwedReload, TheNextStartPaysWhatIsOwed) {
    std::ofstream(dir / "wl.db") << "new";
    std::ofstream(dir / "wl.db.reload");
    std::ofstream(dir / "certs/a.crt") << "C";
    std::ofstream(dir / "certs/a.crt.reload");
    std::vector<std::string> dirs{dir.string(), (dir / "certs").string(), (dir / "absent").string()};
    {
        py::gil_scoped_release nogil;
        settle_owed_reloads(dirs, log);
    }
    EXPECT_EQ(at_reload.size(), 1u);
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "nginx is reloaded for files replaced before the last stop: " +
                                  (dir / "certs/a.crt").string() + ", " + (dir / "wl.db").string(),
                              "Command \"service nginx reload\" completed successfully",
                          }));
    EXPECT_EQ(tree(), (std::vector<std::string>{"certs", "certs/a.crt", "private", "wl.db"}));
    // nothing owed: nothing to do
    {
        py::gil_scoped_release nogil;
        settle_owed_reloads(dirs, log);
    }
    EXPECT_EQ(at_reload.size(), 1u);
    EXPECT_EQ(messages().size(), 2u);
}

// A reload that fails (here: exits 1) leaves what it owed on disk, at the
// installation and at the next start alike, until one succeeds.
TEST_F(OwedReload, AReloadThatFailsStaysOwedUntilOneSucceeds) {
    reload_status = 1;
    save_list("192.0.2.1\n");
    save_pair("C\n", "K\n");
    EXPECT_EQ(at_reload.size(), 2u);
    EXPECT_TRUE(fs::exists(dir / "wl.db.reload"));
    EXPECT_TRUE(fs::exists(dir / "certs/a.crt.reload"));
    std::vector<std::string> dirs{dir.string(), (dir / "certs").string()};
    {
        py::gil_scoped_release nogil;
        settle_owed_reloads(dirs, log);
    }
    EXPECT_EQ(at_reload.size(), 3u);
    EXPECT_TRUE(fs::exists(dir / "wl.db.reload"));
    reload_status = 0;
    {
        py::gil_scoped_release nogil;
        settle_owed_reloads(dirs, log);
    }
    EXPECT_EQ(at_reload.size(), 4u);
    EXPECT_EQ(tree(), (std::vector<std::string>{"certs", "certs/a.crt", "private", "private/a.key", "wl.db"}));
    // the same file replaced again, its reload succeeding: nothing owed
    reload_status = 1;
    save_list("192.0.2.2\n");
    reload_status = 0;
    save_list("192.0.2.3\n");
    EXPECT_FALSE(fs::exists(dir / "wl.db.reload"));
}
