// Model archives extracted into the models directory, model files found by
// prefix, and old request files removed.
#include "service_fixture.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "orv/model_archive.hpp"
#include "orv/model_files.hpp"
#include "orv/request_files.hpp"

using namespace orv::service;
namespace fs = std::filesystem;

namespace {

// The models directory is dir/qwaf/ml, and the archive is written inside it. Because of that,
// `models.zip` shows up in tree listings unless a test removes it first.
struct ArchiveTest : ServiceFixture {
    fs::path models, zip_path;
    std::vector<std::string> extracted;

    void SetUp() override {
        ServiceFixture::SetUp();
        models = dir / "qwaf" / "ml";
        fs::create_directories(models);
        zip_path = models / "models.zip";
    }
    // members: (name, content, is a symbolic link)
    void make_zip(const std::vector<std::tuple<std::string, std::string, bool>>& members) {
        // Members are built as Python tuples of name, bytes and link flag. The archive itself is
        // written by Python's zipfile, and the Unix mode goes in the high 16 bits of
        // `external_attr`. A member flagged as a link gets S_IFLNK, so its data is the link's
        // target text.
        py::list list;
        for (auto& [name, data, link] : members) list.append(py::make_tuple(name, py::bytes(data), link));
        py::dict scope;
        scope["members"] = list;
        scope["path"] = zip_path.string();
        py::exec(R"(
import stat, zipfile
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    for name, data, link in members:
        info = zipfile.ZipInfo(name)
        info.compress_type = zipfile.ZIP_DEFLATED
        info.external_attr = ((stat.S_IFLNK | 0o777) if link else (stat.S_IFREG | 0o644)) << 16
        z.writestr(info, data)
)",
                 scope);
    }
    // Returns "" on success or the exception's message on failure. `extracted` is cleared first,
    // so it holds only the names this call reported, in the order reported. The default limit is 1
    // << 20 bytes.
    std::string extract(long long limit = 1 << 20) {
        extracted.clear();
        try {
            extract_archive(zip_path.string(), models.string(), limit,
                            [&](const std::string& name) { extracted.push_back(name); });
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    static std::string content(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Every name below `root`, relative to it, sorted.
    static std::vector<std::string> tree(const fs::path& root) {
        std::vector<std::string> out;
        // The recursive iterator lists a symbolic link to a directory as an entry but does not
        // descend into it. Sorting makes the listing comparable regardless of the order the
        // directory is read in.
        for (auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

TEST_F(ArchiveTest, PlainFileNamesAreInstalled) {
    // A backslash is an ordinary byte of the name and not a separator, so "a\\b.ml" becomes a
    // single file directly in the models directory. Non-ASCII UTF-8 names are kept byte for byte.
    make_zip({{"all_rf.ml", "rf", false}, {"mod\xc3\xa8le_rf.ml", "accent", false}, {"a\\b.ml", "back", false}});
    EXPECT_EQ(extract(), "");
    EXPECT_EQ(extracted, (std::vector<std::string>{"all_rf.ml", "mod\xc3\xa8le_rf.ml", "a\\b.ml"}));
    EXPECT_EQ(content(models / "all_rf.ml"), "rf");
    EXPECT_EQ(content(models / "mod\xc3\xa8le_rf.ml"), "accent");
    EXPECT_EQ(content(models / "a\\b.ml"), "back");
    // nothing beside the models directory, no staging directory left
    EXPECT_EQ(tree(dir), (std::vector<std::string>{"qwaf", "qwaf/ml", "qwaf/ml/a\\b.ml", "qwaf/ml/all_rf.ml",
                                                   "qwaf/ml/models.zip", "qwaf/ml/mod\xc3\xa8le_rf.ml"}));
}

// A member goes to its stored path below the models directory, its name
// cleaned: a leading "/", doubled "/", "." and ".." dropped, its directories
// made, and a name ending in "/" only makes a directory.
TEST_F(ArchiveTest, MemberPathsAreCleanedBelowTheModelsDirectory) {
    struct Case {
        std::string name;
        std::vector<std::string> tree;  // the models directory after the install
    };
    // Thirty-one "d/" directories plus "x.ml" make 32 components, the largest count accepted. The
    // refusal test turns away names with more than 32. The expected tree holds every prefix: "d",
    // "d/d", and so on down to the file.
    Case deepest{"", {}};  // the most components a path may have
    for (int i = 0; i < 31; ++i) {
        deepest.name += "d/";
        deepest.tree.push_back(deepest.name.substr(0, deepest.name.size() - 1));
    }
    deepest.name += "x.ml";
    deepest.tree.push_back(deepest.name);
    const Case cases[] = {
        {"./all_rf.ml", {"all_rf.ml"}},
        {"/all_rf.ml", {"all_rf.ml"}},
        {"../../all_rf.ml", {"all_rf.ml"}},
        {"a/./../b//c.ml", {"a", "a/b", "a/b/c.ml"}},
        {"/etc/abs.ml", {"etc", "etc/abs.ml"}},
        {"sub/", {"sub"}},
        {"/./", {}},
        deepest,
    };
    for (const Case& c : cases) {
        // The trace is cut to 80 characters because the deepest name is about 66 characters and
        // longer names would swamp the output.
        SCOPED_TRACE(c.name.substr(0, 80));
        fs::remove_all(models);
        fs::create_directories(models);
        make_zip({{c.name, "member", false}});
        EXPECT_EQ(extract(), "");
        EXPECT_EQ(extracted, std::vector<std::string>{c.name});
        // The archive is removed before the listing, so the models tree holds only what the member
        // produced.
        fs::remove(zip_path);
        EXPECT_EQ(tree(models), c.tree);
        // A name ending in "/" creates only directories, so there is no file whose content could
        // be checked.
        if (c.name.back() != '/') EXPECT_EQ(content(models / c.tree.back()), "member");
        // nothing beside the models directory, no staging directory left
        std::vector<std::string> whole{"qwaf", "qwaf/ml"};
        // The listing of the whole test directory must equal the models tree under "qwaf/ml". Any
        // staging directory or file written outside would show up as an extra entry.
        for (const std::string& name : c.tree) whole.push_back("qwaf/ml/" + name);
        EXPECT_EQ(tree(dir), whole);
    }
}

// What no cleaning makes safe refuses the whole archive before anything is
// written, and the name is shown escaped and bounded: it can neither forge a
// log line nor fill one.
TEST_F(ArchiveTest, NamesThatNoCleaningMakesSafeRefuseTheArchiveBeforeAnythingIsWritten) {
    // 1200 "a/" plus "x.ml" is 2404 characters and 1201 components. The message shows the first
    // 1000 characters followed by "'... (2404 characters)".
    std::string deep;
    for (int i = 0; i < 1200; ++i) deep += "a/";
    deep += "x.ml";
    // Seventeen components of 250 'p' plus a slash each give 17 × 251 = 4267 characters, and
    // "x.ml" brings this to 4271. Every component is under the 255-byte bound, but the whole path
    // is past 4095.
    std::string long_path;  // components within their bound, the whole past the file system's
    for (int i = 0; i < 17; ++i) long_path += std::string(250, 'p') + "/";
    long_path += "x.ml";
    const std::string refused = "' is refused: ";
    struct Case {
        std::string name;
        std::string error;  // the whole error, or its beginning for a long name
    };
    const Case cases[] = {
        {"x\nERROR FORGED line.ml", "'x\\x0aERROR FORGED line.ml" + refused + "its name holds a control character"},
        {"x\r\t\x7f.ml", "'x\\x0d\\x09\\x7f.ml" + refused + "its name holds a control character"},
        {"x\xc2\x85y\xe2\x80\xa8z\xe2\x80\xa9.ml",
         "'x\\x85y\\u2028z\\u2029.ml" + refused + "its name holds a control character"},
        {"sub/" + std::string(256, 'n'),
         "'sub/" + std::string(256, 'n') + refused + "a component of its name is longer than 255 bytes"},
        {deep, "'" + deep.substr(0, 1000) + "'... (2404 characters) is refused: its name has more than 32 components"},
        {long_path, "'" + long_path.substr(0, 1000) + "'... (4271 characters) is refused: its path is longer than "
                                                       "4095 bytes"},
        {"..", "'.." + refused + "it names no file below the models directory"},
        {".orv-models-complete/x.ml", "'.orv-models-complete/x.ml" + refused + "its name is the staging directory's"},
        {"./.orv-models-partial", "'./.orv-models-partial" + refused + "its name is the staging directory's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.substr(0, 80));
        fs::remove_all(models);
        fs::create_directories(models);
        // The archive's first member is valid and would overwrite "old rf". The old content
        // surviving, with no name reported, shows that refusal happens before any member is
        // written.
        std::ofstream(models / "all_rf.ml") << "old rf";
        make_zip({{"all_rf.ml", "new rf", false}, {c.name, "x", false}});
        EXPECT_EQ(extract(), "The model archive's member " + c.error);
        EXPECT_TRUE(extracted.empty());
        // The listing also shows that no staging directory is left behind after a refusal.
        EXPECT_EQ(tree(models), (std::vector<std::string>{"all_rf.ml", "models.zip"}));
        EXPECT_EQ(content(models / "all_rf.ml"), "old rf");
    }
}

TEST_F(ArchiveTest, NoSymbolicLinkIsCreatedOrFollowed) {
    fs::create_directories(dir / "outside");
    // "link" points at a directory outside the models tree, and "old.ml" points at a file there
    // that does not exist. Each test below then checks that "outside" stays empty.
    fs::create_directory_symlink(dir / "outside", models / "link");
    fs::create_symlink(dir / "outside" / "target.ml", models / "old.ml");
    // a link member becomes a plain file holding the link's text; a link in
    // a file's place is replaced, not followed
    make_zip({{"made.ml", "/etc/passwd", true}, {"old.ml", "replaced", false}});
    EXPECT_EQ(extract(), "");
    EXPECT_FALSE(fs::is_symlink(models / "made.ml"));
    EXPECT_EQ(content(models / "made.ml"), "/etc/passwd");
    EXPECT_FALSE(fs::is_symlink(models / "old.ml"));
    EXPECT_EQ(content(models / "old.ml"), "replaced");
    // a link to a directory in the place of a member's directory is not followed
    make_zip({{"link/x.ml", "through", false}});
    // The member's parent is a link to a directory, so extraction fails with ENOTDIR instead of
    // writing through it. The message has Python's OSError form and names the link's path.
    EXPECT_EQ(extract(), "[Errno 20] Not a directory: '" + (models / "link").string() + "'");
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    // a link to a directory in a member's place is replaced
    make_zip({{"link", "file", false}});
    // Once the member is a file of the same name, the link itself is replaced by a plain file and
    // its target is left untouched.
    EXPECT_EQ(extract(), "");
    EXPECT_FALSE(fs::is_symlink(models / "link"));
    EXPECT_EQ(content(models / "link"), "file");
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

// A model is a pair: a failure at any member leaves every file as it was,
// and nothing of the attempt behind.
TEST_F(ArchiveTest, AFailedArchiveLeavesTheModelsAsTheyWere) {
    struct Case {
        const char* what;
        std::vector<std::tuple<std::string, std::string, bool>> members;
        long long limit;
        const char* error;
        size_t extracted;  // members extracted (or tried) before the failure
    };
    // Case one is two 600-byte members, 1200 bytes in all, against a limit of 1000; both are tried
    // and the error mentions 1000. The other two cases conflict with the existing tree, a member
    // "sub" over a directory and a member below the file "all_rf.ml", and are expected to fail
    // with no name reported.
    const Case cases[] = {
        {"too large", {{"all_rf.ml", std::string(600, 'r'), false}, {"all_vect.ml", std::string(600, 'v'), false}},
         1000, "1000", 2},
        {"a directory in a file's place",
         {{"all_rf.ml", "new rf", false}, {"all_vect.ml", "new vect", false}, {"sub", "file", false}}, 1 << 20,
         "Is a directory", 0},
        {"a file in a directory's place",
         {{"all_rf.ml", "new rf", false}, {"all_vect.ml", "new vect", false}, {"all_rf.ml/x.ml", "x", false}},
         1 << 20, "Not a directory", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(models);
        // "sub" is created as a directory so the file member "sub" collides with it. The two old
        // files give each case a pair that must survive intact.
        fs::create_directories(models / "sub");
        std::ofstream(models / "all_rf.ml") << "old rf";
        std::ofstream(models / "all_vect.ml") << "old vect";
        make_zip(c.members);
        std::string err = extract(c.limit);
        // Only part of the message is checked, because the operating system's text also includes
        // the path.
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
        EXPECT_EQ(extracted.size(), c.extracted);
        EXPECT_EQ(content(models / "all_rf.ml"), "old rf");
        EXPECT_EQ(content(models / "all_vect.ml"), "old vect");
        // The tree must hold exactly the files from before plus the archive, so nothing extracted
        // or staged stays behind.
        EXPECT_EQ(tree(models), (std::vector<std::string>{"all_rf.ml", "all_vect.ml", "models.zip", "sub"}));
    }
}

TEST_F(ArchiveTest, AnInterruptedInstallIsRemovedOrCompleted) {
    std::ofstream(models / "all_rf.ml") << "old rf";
    std::ofstream(models / "all_vect.ml") << "old vect";
    // A models directory without any staging directory, and a directory that does not exist at
    // all, both report that nothing was left over.
    EXPECT_EQ(recover_interrupted_install(models.string()), Leftover::None);
    EXPECT_EQ(recover_interrupted_install((dir / "absent").string()), Leftover::None);

    // cut short while extracting: the old pair stays
    fs::create_directories(models / kStagingPartial / "sub");
    std::ofstream(models / kStagingPartial / "all_rf.ml") << "new rf";
    // A partial staging directory is removed as a whole, nested "sub" included, and the old files
    // are kept unchanged.
    EXPECT_EQ(recover_interrupted_install(models.string()), Leftover::Incomplete);
    EXPECT_EQ(tree(models), (std::vector<std::string>{"all_rf.ml", "all_vect.ml"}));
    EXPECT_EQ(content(models / "all_rf.ml"), "old rf");

    // cut short while moving (the classifier already in place): the rest follows
    std::ofstream(models / "all_rf.ml") << "new rf";
    fs::create_directories(models / kStagingComplete / "sub" / "deeper");
    std::ofstream(models / kStagingComplete / "all_vect.ml") << "new vect";
    std::ofstream(models / kStagingComplete / "sub" / "deeper" / "x.ml") << "x";
    // Only the top-level entries of staging are listed ("sub", not its nested file). After
    // recovery the list is empty and the rest of the files are in place.
    auto left = files_left_to_install(models.string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"all_vect.ml", "sub"}));
    EXPECT_EQ(recover_interrupted_install(models.string()), Leftover::Complete);
    EXPECT_TRUE(files_left_to_install(models.string()).empty());
    EXPECT_EQ(tree(models), (std::vector<std::string>{"all_rf.ml", "all_vect.ml", "sub", "sub/deeper",
                                                      "sub/deeper/x.ml"}));
    EXPECT_EQ(content(models / "all_vect.ml"), "new vect");

    // a later archive starts afresh
    fs::create_directories(models / kStagingPartial);
    std::ofstream(models / kStagingPartial / "stale.ml") << "stale";
    make_zip({{"all_rf.ml", "newer rf", false}});
    EXPECT_EQ(extract(), "");
    EXPECT_EQ(tree(models), (std::vector<std::string>{"all_rf.ml", "all_vect.ml", "models.zip", "sub", "sub/deeper",
                                                      "sub/deeper/x.ml"}));
}

TEST_F(ArchiveTest, AnArchiveThatIsNotAZipFileFailsBeforeAnyMember) {
    // Garbage content must produce some error before the callback runs for any member.
    std::ofstream(zip_path) << "not a zip";
    EXPECT_NE(extract(), "");
    EXPECT_TRUE(extracted.empty());
}

TEST(ModelAnswer, HoldsTheBase64OfTheLargestArchive) {
    // The limit is the base64 length of the archive size plus 1 MiB of structure, that is ceil((n
    // + 1048576) / 3) × 4. For n = 0 this is 349526 × 4 = 1398104. At LLONG_MAX the result must
    // still be positive.
    const long long structure = 1 << 20;
    EXPECT_EQ(model_answer_limit(0), (structure + 2) / 3 * 4);
    EXPECT_EQ(model_answer_limit(3000), (3000 + structure + 2) / 3 * 4);
    EXPECT_GT(model_answer_limit(LLONG_MAX), 0);  // no overflow
}

TEST(ModelFiles, MatchOnlyNamesDirectlyInTheDirectory) {
    // The process id keeps parallel test runs from sharing the directory.
    fs::path d = fs::temp_directory_path() / ("orv-model-files-" + std::to_string(::getpid()));
    fs::remove_all(d);
    // "all_sub.ml" is a directory, yet "all*.ml" lists it, so matching goes by name and not by
    // file type.
    fs::create_directories(d / "all_sub.ml");
    for (const char* n : {"all_rf.ml", "all_vect.ml", "all2_rf.ml", ".hidden_rf.ml", "kt.json", "ALL_rf.ml"})
        std::ofstream(d / n) << n;
    auto names = [&](const std::string& pattern) {
        std::vector<std::string> out;
        for (auto& p : matching_files(d.string(), pattern)) out.push_back(fs::path(p).filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    // The expected lists show that matching is case-sensitive (ALL_rf.ml is missed) and that a
    // leading dot is matched only by an explicit one. A pattern with "../" finds nothing, bracket
    // classes work, and an absent directory gives an empty result.
    EXPECT_EQ(names("all*.ml"), (std::vector<std::string>{"all2_rf.ml", "all_rf.ml", "all_sub.ml", "all_vect.ml"}));
    EXPECT_EQ(names("*.ml"),
              (std::vector<std::string>{"ALL_rf.ml", "all2_rf.ml", "all_rf.ml", "all_sub.ml", "all_vect.ml"}));
    EXPECT_EQ(names(".*.ml"), (std::vector<std::string>{".hidden_rf.ml"}));
    EXPECT_EQ(names("../*.ml"), std::vector<std::string>{});
    EXPECT_EQ(names("a[l]l_rf*.ml"), (std::vector<std::string>{"all_rf.ml"}));
    EXPECT_TRUE(matching_files((d / "absent").string(), "*.ml").empty());
    fs::remove_all(d);
}

TEST(RequestFiles, OnlyRegularFilesOlderThanFiveDaysGo) {
    fs::path d = fs::temp_directory_path() / ("orv-request-files-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d / "old-dir");
    // Fixed times keep the test independent of the clock. The limit is now minus 432000 seconds,
    // which is five days.
    double now = 2'000'000'000.0;
    double limit = now - 5 * 86400.0;
    auto file = [&](const char* name, double mtime) {
        std::ofstream(d / name) << name;
        struct utimbuf t{static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
        ::utime((d / name).c_str(), &t);
    };
    // The file one second before the limit is removed, but the file exactly at the limit stays, so
    // only strictly older files go. "old-dir" is older still but is kept because it is not a
    // regular file.
    file("old", limit - 1);
    file("at-limit", limit);
    file("new", now);
    struct utimbuf t{static_cast<time_t>(limit - 10), static_cast<time_t>(limit - 10)};
    ::utime((d / "old-dir").c_str(), &t);
    std::vector<std::string> removed;
    remove_old_request_files(d.string(), now, [&](const std::string& p) { removed.push_back(p); });
    EXPECT_EQ(removed, std::vector<std::string>{(d / "old").string()});
    EXPECT_TRUE(fs::exists(d / "at-limit"));
    EXPECT_TRUE(fs::exists(d / "new"));
    EXPECT_TRUE(fs::exists(d / "old-dir"));
    // For an absent directory the callback must never run. FAIL inside the lambda triggers only if
    // it is called.
    remove_old_request_files((d / "absent").string(), now, [&](const std::string&) { FAIL(); });
    fs::remove_all(d);
}
