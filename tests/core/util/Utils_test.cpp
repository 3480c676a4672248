// Version, path and split texts, the random text's form, and the file writer
// on files, folders and links.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>

#include "LogCapture.h"
#include "TestSupport.h"
#include "util/Utils.h"

using namespace ZVN;

// Tables of inputs and expected results drive the text helpers, and each failure message carries
// the input that broke. The random text is checked by shape and by how evenly its characters
// spread. The file writer runs against real files, folders and symlinks in a temporary folder,
// with the log captured, so both the return value and the logged reason are checked for a refusal.
TEST(Utils, VersionToInt) {
    struct Case {
        std::string text;
        int value;
    };
    // Each part gets two decimal digits: V2.3.6 gives 2 * 10000 + 3 * 100 + 6 = 20306. Three-digit
    // parts are refused, as 1.2.345 would otherwise run into the next field. Text after a dash is
    // ignored, but without the dash any tail gives -1.
    for (const Case &c : std::vector<Case>{
             {"V2.3.6-2026080718", 20306},
             {"V10.0.1", 100001},
             {"V01.02.03", 10203},
             {"V99.99.99", 999999},
             {"V0.0.0", 0},
             {"V1.2.3-", 10203},
             {"V1.2.3-x.y", 10203},
             {"V1.2", -1},
             {"2.3.6", -1},
             {"v1.2.3", -1},
             {"V1.2.345", -1},
             {"V100.2.3", -1},
             {"V1.2.3x", -1},
             {"V1.2.3.4", -1},
             {"V1..3", -1},
             {"V.1.2.3", -1},
             {"V1.2.", -1},
             {"V", -1},
             {"", -1},
             {" V1.2.3", -1},
         }) {
        EXPECT_EQ(versionToInt(c.text), c.value) << '"' << c.text << '"';
    }
}

TEST(Utils, SplitByDelimiter) {
    using V = std::vector<std::string>;
    struct Case {
        std::string text;
        char delimiter;
        V pieces;
    };
    // A delimiter ends a piece rather than separating two, so a trailing one adds no empty piece:
    // "," gives one empty piece and ",," two, while empty text gives none.
    for (const Case &c : std::vector<Case>{
             {"", ',', {}},
             {"a", ',', {"a"}},
             {"a,,b,", ',', {"a", "", "b"}},
             {",a", ',', {"", "a"}},
             {",", ',', {""}},
             {",,", ',', {"", ""}},
             {"a,b,c", ',', {"a", "b", "c"}},
             {"a;b,c", ';', {"a", "b,c"}},
             {"peer1|peer2|", '|', {"peer1", "peer2"}},
         }) {
        EXPECT_EQ(split_by_delimiter(c.text, c.delimiter), c.pieces) << '"' << c.text << '"';
    }
}

TEST(Utils, StripFileUri) {
    struct Case {
        std::string path, stripped;
    };
    // Just the exact lower-case prefix with both slashes is cut; the remainder comes back as it
    // was, with %20 left undecoded.
    for (const Case &c : std::vector<Case>{
             {"file:///var/log", "/var/log"},
             {"file://", ""},
             {"file://C:/logs", "C:/logs"},
             {"file://a%20b", "a%20b"},
             {"FILE:///var/log", "FILE:///var/log"},
             {"file:/var/log", "file:/var/log"},
             {"file:/", "file:/"},
             {"/var/log", "/var/log"},
             {"", ""},
         }) {
        EXPECT_EQ(stripFileUri(c.path), c.stripped) << c.path;
    }
}

TEST(Utils, RandomStringForm) {
    for (size_t n : {0, 1, 16, 100}) {
        std::string s = generateRandomString(n);
        EXPECT_TRUE(std::regex_match(s, std::regex("[a-zA-Z0-9]{" + std::to_string(n) + "}-[0-9]{8}"))) << s;
    }
    EXPECT_NE(generateRandomString(16), generateRandomString(16));
    // Every character of the alphabet turns up about equally often.
    std::map<char, int> counts;
    // 62000 draws over 62 characters average 1000 each, so the bounds below allow 200 either way.
    // The substr drops the dash and digits, which would otherwise add a 63rd key and skew the
    // digit counts.
    for (char c : generateRandomString(62000).substr(0, 62000)) {
        ++counts[c];
    }
    EXPECT_EQ(counts.size(), 62u);
    for (const auto &[c, n] : counts) {
        EXPECT_GT(n, 800) << c;
        EXPECT_LT(n, 1200) << c;
    }
}

TEST(Utils, WriteFileNeverReplaces) {
    testsupport::TempDir dir;
    testsupport::LogCapture log;
    testsupport::writeFile(dir.file("existing"), "old");
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("dangling").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("existing").c_str(), dir.file("link").c_str()), 0);
    struct Case {
        const char *name;
        std::string path;
        bool written;
        const char *logged;
    };
    for (const Case &c : std::vector<Case>{
             {"new file", dir.file("new"), true, nullptr},
             {"existing file", dir.file("existing"), false, "write file failed "},
             {"folder", dir.file("folder"), false, "write file failed "},
             {"dangling link", dir.file("dangling"), false, "write file failed "},
             {"link to a file", dir.file("link"), false, "write file failed "},
             {"missing folder", dir.file("none/file"), false, "open file fail "},
         }) {
        // Without this, a message left by an earlier case could satisfy the check.
        log.clear();
        EXPECT_EQ(writeFile(c.path, "new text"), c.written) << c.name;
        if (c.logged) {
            EXPECT_TRUE(log.contains("error", c.logged + c.path)) << c.name << ": " << log.lines();
        }
    }
    EXPECT_EQ(testsupport::readFile(dir.file("new")), "new text");
    // Covers two refusals: the direct path and the link that points to it.
    EXPECT_EQ(testsupport::readFile(dir.file("existing")), "old");
    EXPECT_NE(::access(dir.file("target").c_str(), F_OK), 0); // the link's target was not created
    EXPECT_TRUE(writeFile(dir.file("empty"), ""));
    EXPECT_EQ(testsupport::readFile(dir.file("empty")), "");
}
