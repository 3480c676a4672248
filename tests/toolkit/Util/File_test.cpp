/*
 * Tests the file helpers against real temporary folders: creating paths, finding parents, listing
 * trees, measuring sizes, deleting, and telling files from folders. Fixtures supply a working
 * directory for relative paths and a prepared tree for listings, while a local log capture swaps
 * the default logger to read warnings. Many cases deal with symbolic links, because following one
 * during a listing or a deletion would reach outside the tree. Results are checked with direct
 * system calls where possible, so that a helper is not judged only by another helper.
 */
#include "Util/File.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"
#include "Util/SpdLogStream.h"

using namespace toolkit;

namespace {

// lstat looks at the entry itself, so a dangling link still counts as existing.
bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A failed ASSERT returns from this helper only; the test is marked as failed but its body carries
// on.
void makeDir(const std::string &path) {
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
}

void makeLink(const std::string &target, const std::string &link) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// Counts entries at every depth, with hidden names included at the top level. The comma expression
// counts first and then returns true, which keeps the listing going.
size_t entryCount(const std::string &dir) {
    size_t n = 0;
    File::scanDir(
        dir, [&n](const std::string &, bool) { return ++n, true; }, true, true);
    return n;
}

// Runs the test inside a fresh folder, for the relative paths.
class InTempDir : public ::testing::Test {
protected:
    // The working directory belongs to the whole process, so it is saved here and must be
    // restored, or later tests would resolve relative paths in the wrong folder.
    void SetUp() override {
        char buf[4096];
        ASSERT_NE(::getcwd(buf, sizeof(buf)), nullptr);
        m_saved = buf;
        ASSERT_EQ(::chdir(m_dir.path().c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(::chdir(m_saved.c_str()), 0); }

    testsupport::TempDir m_dir;
    std::string m_saved;
};

// Collects the records written while it lives.
class LogCapture {
public:
    // The previous logger is saved before it is replaced. The sink keeps a reference to m_out, so
    // the capturing logger must not be used once this object is gone.
    LogCapture() : m_saved(getDefaultLogger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_out);
        // A record is stored as its level name, a bar and the message, for example "warning|text",
        // so one search checks both level and wording.
        sink->set_pattern("%l|%v");
        auto logger = std::make_shared<spdlog::logger>("capture", sink);
        logger->set_level(spdlog::level::trace);
        setDefaultLogger(logger);
    }
    // Restoring happens in the destructor, so it also takes place when an ASSERT leaves the test
    // early.
    ~LogCapture() { setDefaultLogger(m_saved); }
    std::string text() const { return m_out.str(); }

private:
    std::ostringstream m_out;
    std::shared_ptr<spdlog::logger> m_saved;
};

using CreatePath = InTempDir;

TEST_F(CreatePath, CreatesTheFoldersOfARelativePathButNotTheFile) {
    EXPECT_TRUE(File::create_path("one/two/file.txt", 0));
    EXPECT_TRUE(File::is_dir("one"));
    EXPECT_TRUE(File::is_dir("one/two"));
    EXPECT_FALSE(exists("one/two/file.txt"));
    // Mode 0 means the default, so the folder is usable by its owner.
    struct stat st;
    ASSERT_EQ(::stat("one/two", &st), 0);
    // Only the owner's bits are compared, because the umask may clear bits for group and others.
    EXPECT_EQ(st.st_mode & 0700, 0700u);
    // Everything already there: still true.
    EXPECT_TRUE(File::create_path("one/two/file.txt", 0));
}

// Text after the last slash is taken as a file name, so without a slash there is no folder to
// create and the call succeeds. A backslash is an ordinary character here and does not separate
// folders.
TEST_F(CreatePath, CreatesNothingWithoutASlash) {
    EXPECT_TRUE(File::create_path("file.txt", 0));
    EXPECT_TRUE(File::create_path("a\\b\\c\\file.txt", 0));
    EXPECT_EQ(entryCount("."), 0u);
}

// The closing slash marks z as a folder too; without it z would be taken for the file name and
// left out.
TEST_F(CreatePath, AbsolutePathWithTrailingSlashCreatesEveryFolder) {
    std::string path = m_dir.file("x/y/z/");
    EXPECT_TRUE(File::create_path(path, 0700));
    EXPECT_TRUE(File::is_dir(m_dir.file("x/y/z")));
    struct stat st;
    ASSERT_EQ(::stat(m_dir.file("x/y/z").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(CreatePath, AFileInTheWayFailsWithAWarningAndKeepsEarlierFolders) {
    makeDir("keep");
    testsupport::writeFile("keep/plain", "x");
    LogCapture log;
    EXPECT_FALSE(File::create_path("keep/plain/sub/file", 0));
    EXPECT_NE(log.text().find("warning|mkdir keep/plain/ failed: file already exists"), std::string::npos)
        << log.text();
    // Nothing is rolled back on failure: folders that were there before the obstacle stay, and the
    // obstacle keeps its content.
    EXPECT_TRUE(File::is_dir("keep"));
    EXPECT_EQ(testsupport::readFile("keep/plain"), "x");
}

// One rule fits every row: drop one closing slash, then cut after the last slash that is left, or
// return the rest if there is none. So "/a/b//" becomes "/a/b/" and stays that, "a/" gives "a",
// and "/" gives an empty string.
TEST(ParentDir, Table) {
    const std::pair<const char *, const char *> cases[] = {
        {"/a/b/", "/a/"},    {"/a/b", "/a/"},  {"a/b/c.txt", "a/b/"},  {"/a", "/"},
        {"a/", "a"},         {"name", "name"}, {"a\\b\\c", "a\\b\\c"}, {"", ""},
        {"/a/b//", "/a/b/"}, {"/", ""},
    };
    for (auto &[path, parent] : cases) {
        EXPECT_EQ(File::parentDir(path), parent) << "path: " << path;
    }
}

// A tree with hidden entries on two levels and names that start with dots.
class ScanDir : public ::testing::Test {
protected:
    void SetUp() override {
        // Parents come before children, since mkdir creates one level only.
        makeDir(p("sub"));
        makeDir(p("sub/deeper"));
        makeDir(p(".hdir"));
        for (const char *f : {"f1", ".hidden", "...", "..x", "sub/g", "sub/.h2", "sub/deeper/k", ".hdir/x"}) {
            testsupport::writeFile(p(f), "data");
        }
    }
    std::string p(const std::string &rel) const { return m_dir.file(rel); }

    // Relative path -> is-folder flag, for one listing.
    std::map<std::string, bool> scan(bool enter, bool hidden, const std::string &root = "") {
        // Besides collecting, the callback checks each report: the path must start with the
        // fixture folder, and emplace fails if the same path arrives twice. An empty root stands
        // for the fixture folder.
        std::map<std::string, bool> seen;
        std::string base = m_dir.path() + "/";
        File::scanDir(
            root.empty() ? m_dir.path() : root,
            [&](const std::string &path, bool isDir) {
                EXPECT_EQ(path.compare(0, base.size(), base), 0) << path;
                EXPECT_TRUE(seen.emplace(path.substr(base.size()), isDir).second) << "twice: " << path;
                return true;
            },
            enter, hidden);
        return seen;
    }

    testsupport::TempDir m_dir;
};

TEST_F(ScanDir, ListsOneLevelWithoutHiddenNames) {
    std::map<std::string, bool> want{{"f1", false}, {"sub", true}};
    EXPECT_EQ(scan(false, false), want);
    // One trailing "/" gives the same full paths.
    EXPECT_EQ(scan(false, false, m_dir.path() + "/"), want);
}

TEST_F(ScanDir, HiddenNamesOnlyOnRequestAndNeverTheDotEntries) {
    // "..." and "..x" begin with dots but are ordinary hidden names; only the exact entries "."
    // and ".." are left out.
    std::map<std::string, bool> want{{"f1", false},  {".hidden", false}, {"...", false},
                                     {"..x", false}, {"sub", true},      {".hdir", true}};
    EXPECT_EQ(scan(false, true), want);
}

// Asking for hidden names affects the top level only. There .hdir is listed and entered, and its
// plain file x is reported, but a hidden name one level down, such as sub/.h2, is not.
TEST_F(ScanDir, EntersSubFoldersWithoutTheirHiddenEntries) {
    std::map<std::string, bool> plain{
        {"f1", false}, {"sub", true}, {"sub/g", false}, {"sub/deeper", true}, {"sub/deeper/k", false}};
    EXPECT_EQ(scan(true, false), plain);

    std::map<std::string, bool> hidden = plain;
    hidden.insert({{".hidden", false}, {"...", false}, {"..x", false}, {".hdir", true}, {".hdir/x", false}});
    EXPECT_EQ(scan(true, true), hidden); // sub/.h2 stays out
}

TEST_F(ScanDir, FalseFromTheCallbackStopsTheWholeListing) {
    int calls = 0;
    File::scanDir(
        m_dir.path(), [&](const std::string &, bool) { return ++calls, false; }, true, true);
    EXPECT_EQ(calls, 1);

    // Here the stop comes from inside a subfolder and has to end the outer listing as well.
    // Entries of the top level may come before it in any order, so only the last path and the
    // number of paths below sub are checked.
    std::vector<std::string> seen;
    File::scanDir(
        m_dir.path(),
        [&](const std::string &path, bool) {
            seen.push_back(path);
            // The pattern has slashes on both sides, so the folder sub itself does not match and
            // is still entered.
            return path.find("/sub/") == std::string::npos;
        },
        true, false);
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(seen.back().find("/sub/"), std::string::npos);
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const std::string &s) { return s.find("/sub/") != std::string::npos; }),
              1);
}

// A root that cannot be listed gives no callbacks and no exception, and a plain file is treated
// like a missing folder.
TEST_F(ScanDir, MissingFolderOrFileListsNothing) {
    EXPECT_TRUE(scan(true, true, p("missing")).empty());
    EXPECT_TRUE(scan(true, true, p("f1")).empty());
}

TEST_F(ScanDir, ALinkToAFolderOutsideIsReportedButNeverEntered) {
    testsupport::TempDir outside;
    testsupport::writeFile(outside.file("secret"), "s");
    makeLink(outside.path(), p("sub/link"));
    auto seen = scan(true, true);
    ASSERT_EQ(seen.count("sub/link"), 1u);
    // The flag is false although the target is a folder, so a callback cannot mistake the link for
    // something to descend into.
    EXPECT_FALSE(seen["sub/link"]);
    for (auto &entry : seen) {
        EXPECT_EQ(entry.first.find("secret"), std::string::npos) << entry.first;
    }
}

TEST(FileSize, RemainingBytesFromTheCurrentPositionKeepThePosition) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("f"), std::string(100, 'x'));
    FILE *fp = std::fopen(dir.file("f").c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    char buf[10];
    ASSERT_EQ(std::fread(buf, 1, sizeof(buf), fp), sizeof(buf));
    // After reading 10 of 100 bytes, 90 remain. Measuring moves the position to the end and back,
    // so ftell must still say 10.
    EXPECT_EQ(File::fileSize(fp, true), 90u);
    EXPECT_EQ(std::ftell(fp), 10);
    EXPECT_EQ(File::fileSize(fp), 100u);
    EXPECT_EQ(std::ftell(fp), 10);
    std::fclose(fp);
}

TEST(FileSize, NullHandleOrAStreamThatCannotSeekIsZero) {
    EXPECT_EQ(File::fileSize(nullptr), 0u);
    EXPECT_EQ(File::fileSize(nullptr, true), 0u);
    // A pipe has no position to seek to, so its size cannot be measured and comes back as 0.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    FILE *fp = ::fdopen(fds[0], "rb");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(File::fileSize(fp), 0u);
    // fclose also closes fds[0], which the stream took over through fdopen, so only the write end
    // is left to close.
    std::fclose(fp);
    ::close(fds[1]);
}

TEST(DeleteFile, RemovesAWholeTreeWithHiddenEntries) {
    testsupport::TempDir dir;
    std::string tree = dir.file("tree");
    ASSERT_TRUE(File::create_path(tree + "/a/b/c/", 0));
    ASSERT_TRUE(File::create_path(tree + "/.hid/", 0));
    for (const char *f : {"/top", "/.dot", "/a/f", "/a/b/c/deep", "/.hid/x"}) {
        testsupport::writeFile(tree + f, "data");
    }
    // Hidden entries have to be removed as well, since rmdir refuses a folder that still holds
    // anything. The closing slash on the path changes nothing, and the parent folder stays by
    // default.
    EXPECT_EQ(File::delete_file(tree + "/"), 0);
    EXPECT_FALSE(exists(tree));
    EXPECT_TRUE(File::is_dir(dir.path()));
}

TEST(DeleteFile, FileAndMissingPath) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("f"), "x");
    EXPECT_EQ(File::delete_file(dir.file("f")), 0);
    EXPECT_FALSE(exists(dir.file("f")));
    // Deleting what is already gone is reported as -1, so a caller can tell it from a deletion
    // that took place.
    EXPECT_EQ(File::delete_file(dir.file("f")), -1);
    EXPECT_EQ(File::delete_file(""), -1);
}

TEST(DeleteFile, LinksToOutsideAreRemovedWithoutTouchingWhatTheyPointTo) {
    testsupport::TempDir outside;
    makeDir(outside.file("inner"));
    testsupport::writeFile(outside.file("precious"), "keep");
    testsupport::writeFile(outside.file("inner/also"), "keep");

    // The links cover a folder and a file outside, one link nested a level down, and one without a
    // target. Each must be removed as an entry, because following a folder link would delete the
    // contents of outside.
    testsupport::TempDir dir;
    std::string tree = dir.file("tree");
    makeDir(tree);
    makeDir(tree + "/sub");
    makeLink(outside.path(), tree + "/folderLink");
    makeLink(outside.file("inner"), tree + "/sub/innerLink");
    makeLink(outside.file("precious"), tree + "/fileLink");
    makeLink(dir.file("nowhere"), tree + "/dangling");

    EXPECT_EQ(File::delete_file(tree), 0);
    EXPECT_FALSE(exists(tree));
    EXPECT_EQ(testsupport::readFile(outside.file("precious")), "keep");
    EXPECT_EQ(testsupport::readFile(outside.file("inner/also")), "keep");

    // A link named directly, even with a trailing "/", goes as a link.
    makeLink(outside.path(), dir.file("direct"));
    // A closing slash makes the system resolve the link to its target folder, so the slash has to
    // be dropped before the path is examined.
    EXPECT_EQ(File::delete_file(dir.file("direct") + "/"), 0);
    EXPECT_FALSE(exists(dir.file("direct")));
    EXPECT_EQ(testsupport::readFile(outside.file("precious")), "keep");
    // The three entries are inner, inner/also and precious, so nothing outside was lost.
    EXPECT_EQ(entryCount(outside.path()), 3u);
}

TEST(DeleteFile, EmptiedFoldersGoUpToTheFirstThatHoldsSomething) {
    testsupport::TempDir dir;
    // This file keeps the temporary folder from becoming empty, which gives the climb at the end a
    // place to stop.
    testsupport::writeFile(dir.file("marker"), "stay");
    ASSERT_TRUE(File::create_path(dir.file("a/b/c/"), 0));
    testsupport::writeFile(dir.file("a/b/c/f"), "x");
    testsupport::writeFile(dir.file("a/b/c/g"), "x");
    // The second argument asks for the containing folder to be removed if it is now empty, and the
    // third for the same check to go on upwards.
    EXPECT_EQ(File::delete_file(dir.file("a/b/c/f"), true, false), 0);
    EXPECT_TRUE(File::is_dir(dir.file("a/b/c"))); // still holds g

    EXPECT_EQ(File::delete_file(dir.file("a/b/c/g"), true, false), 0);
    EXPECT_FALSE(exists(dir.file("a/b/c"))); // without backtrace only c goes
    EXPECT_TRUE(File::is_dir(dir.file("a/b")));

    ASSERT_TRUE(File::create_path(dir.file("a/b/c/"), 0));
    testsupport::writeFile(dir.file("a/b/c/f"), "x");
    // Removing f empties c, then b, then a. The temporary folder still holds marker, so the climb
    // ends there.
    EXPECT_EQ(File::delete_file(dir.file("a/b/c/f"), true, true), 0);
    EXPECT_FALSE(exists(dir.file("a")));
    EXPECT_EQ(testsupport::readFile(dir.file("marker")), "stay");
}

// A check that skipped hidden names would take h for empty, although it holds a file that the
// caller may want to keep.
TEST(DeleteEmptyDir, HiddenEntriesAndLinksCountAsContent) {
    testsupport::TempDir dir;
    makeDir(dir.file("h"));
    testsupport::writeFile(dir.file("h/.hidden"), "x");
    File::deleteEmptyDir(dir.file("h"));
    EXPECT_TRUE(File::is_dir(dir.file("h")));

    testsupport::TempDir outside;
    makeDir(dir.file("l"));
    makeLink(outside.path(), dir.file("l/link"));
    File::deleteEmptyDir(dir.file("l"), false);
    EXPECT_TRUE(exists(dir.file("l/link")));

    // The function returns nothing, so a missing path simply has to pass without an effect.
    File::deleteEmptyDir(dir.file("missing"));
    File::deleteEmptyDir(dir.file("h/.hidden")); // a file: nothing
    EXPECT_TRUE(exists(dir.file("h/.hidden")));
}

using DeleteEmptyDirRelative = InTempDir;

// The parent of a name without a slash is that same name, so a climb that went on while a parent
// was returned would never end. Both calls have to return for the test to finish.
TEST_F(DeleteEmptyDirRelative, ANameWithoutSlashOrAFolderThatStaysEndsTheClimb) {
    makeDir("solo");
    File::deleteEmptyDir("solo", true);
    EXPECT_FALSE(exists("solo"));
    // "." is empty but cannot be removed; its parent is "." again.
    File::deleteEmptyDir(".", true);
    EXPECT_TRUE(File::is_dir(m_dir.path()));
}

TEST(FileExist, OnlyWhatOpensForReadingAsAFile) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("f"), "x");
    makeDir(dir.file("folder"));
    makeLink(dir.file("nowhere"), dir.file("dangling"));
    makeLink(dir.file("f"), dir.file("fileLink"));
    // Opening a FIFO for reading normally waits for a writer, and this one never gets any.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);

    EXPECT_TRUE(File::fileExist(dir.file("f")));
    // The link is followed here, so its target decides: a link to a file counts as a file, while a
    // dangling one does not.
    EXPECT_TRUE(File::fileExist(dir.file("fileLink")));
    EXPECT_FALSE(File::fileExist(dir.file("missing")));
    // Tests run as root, which reads any file whatever its mode: a folder and a
    // dangling link are the entries that exist yet cannot be read as a file.
    EXPECT_FALSE(File::fileExist(dir.file("folder")));
    EXPECT_FALSE(File::fileExist(dir.file("dangling")));
    // A pipe without a writer opens at once instead of blocking.
    EXPECT_TRUE(File::fileExist(dir.file("fifo")));
}

TEST(IsDir, FoldersAndLinksToFolders) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("f"), "x");
    makeLink(dir.path(), dir.file("self"));
    EXPECT_TRUE(File::is_dir(dir.path()));
    EXPECT_TRUE(File::is_dir(dir.path() + "/"));
    // Unlike the listing, which reports a link to a folder with a false flag, this check follows
    // the link and judges the target.
    EXPECT_TRUE(File::is_dir(dir.file("self")));
    EXPECT_FALSE(File::is_dir(dir.file("f")));
    EXPECT_FALSE(File::is_dir(dir.file("missing")));
}

} // namespace
