/*
 * Tests the process-wide log set-up from outside: each scenario runs in a fresh probe process,
 * because a set-up cannot be undone within one process. runProbe starts the probe through a shell
 * and returns its exit status and both output streams; the tests then read the log folder and
 * compare lines with the expected layout. Some scenarios are judged by the probe itself, which
 * reports on standard error and exits with a nonzero status on failure. Only the limits test calls
 * the logger class directly.
 */
#include "Util/Spdlogger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "TestSupport.h"

using namespace toolkit;
namespace fs = std::filesystem;

namespace {

// err is read back from a file, which keeps it apart from the standard output that run() returns.
struct ProbeResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the probe program with a shell prefix (environment, faketime).
ProbeResult runProbe(const std::string &args, const std::string &prefix = "") {
    testsupport::TempDir tmp{"zvprobe"};
    std::string errFile = tmp.file("stderr");
    // The prefix stands before timeout, so its variables and faketime reach the probe as well. A
    // probe that hangs is ended after 120 seconds and shows up as a nonzero status.
    auto r = testsupport::run(prefix + " timeout 120 " + ZV_LOG_PROBE + " " + args + " 2>" + errFile);
    return {r.status, r.output, testsupport::readFile(errFile)};
}

// Splits at LF; every line must have ended in CR LF.
std::vector<std::string> crlfLines(const std::string &text, bool *allCrlf) {
    // "a\r\nb\r\n" gives a and b with the flag true; "a\nb" gives the same lines with the flag
    // false. Empty text gives no lines and true.
    std::vector<std::string> lines;
    *allCrlf = text.empty() || text.back() == '\n';
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(begin, end - begin);
        if (line.empty() || line.back() != '\r') {
            *allCrlf = false;
        } else {
            line.pop_back();
        }
        lines.push_back(line);
        // Without a final LF, end is the text size, so this steps past it and ends the loop.
        begin = end + 1;
    }
    return lines;
}

// [+05:30 hh:mm:ss mmm] [L] [tid-name] [file:line] text
const std::regex
    kLine(R"(\[\+05:30 \d\d:\d\d:\d\d \d{3}\] \[([TDIWECO])\] \[(\d+)-([^\]]*)\] \[([^:\]]*):(\d*)\] (.*))");

} // namespace

TEST(SpdloggerLimits, BadValuesTakeTheDefaults) {
    // Zero and negative values take the defaults 128, 30 and 7, while a size above 1024 is cut to
    // 1024 instead: 5000 gives 1024, not 128.
    struct Case {
        int size, count, days;
        int wantSize, wantCount, wantDays;
    } cases[] = {
        {0, 0, 0, 128, 30, 7},      {-5, -1, -9, 128, 30, 7}, {5000, 1, 1, 1024, 1, 1},
        {1024, 30, 7, 1024, 30, 7}, {1, 2, 3, 1, 2, 3},       {1025, 100, 365, 1024, 100, 365},
    };
    for (auto &c : cases) {
        auto limits = Spdlogger::clampLimits(c.size, c.count, c.days);
        EXPECT_EQ(limits.max_size_mb, c.wantSize) << c.size;
        EXPECT_EQ(limits.max_count, c.wantCount) << c.count;
        EXPECT_EQ(limits.max_days, c.wantDays) << c.days;
    }
}

TEST(SpdloggerProbe, NamedThreadsWriteTheExactLineLayout) {
    testsupport::TempDir tmp{"zvlogs"};
    std::string dir = tmp.file("log/sub"); // made with its parents
    // POSIX time zones count west as positive, so IST-5:30 is five and a half hours ahead of UTC,
    // the +05:30 that kLine demands.
    auto r = runProbe("lines " + dir, "TZ=IST-5:30");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "") << "nothing may reach standard output";

    // The date is taken in the probe's time zone, since the file is named by local date; substr
    // drops the newline.
    std::string today = testsupport::run("TZ=IST-5:30 date +%F").output.substr(0, 10);
    ASSERT_EQ(testsupport::listing(dir), std::vector<std::string>{today + "_00.log"});

    bool allCrlf = false;
    auto lines = crlfLines(testsupport::readFile(dir + "/" + today + "_00.log"), &allCrlf);
    EXPECT_TRUE(allCrlf);
    std::map<std::string, int> perName;
    int startup = 0, last = 0;
    // Matches the printf and the stream form alike. The probe puts its own thread id, name and
    // __LINE__ into the text, so the header can be checked against it without fixed numbers here.
    const std::regex rec(R"((?:rec|stream) tid=(\d+) name=(.*) k=\d+ line=(\d+))");
    for (auto &line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
        // t will hold iterators into text, so text has to be a named copy that lives as long as t.
        std::string level = m[1], tid = m[2], name = m[3], file = m[4], lineNo = m[5], text = m[6];
        std::smatch t;
        if (std::regex_match(text, t, rec)) {
            EXPECT_EQ(level, "I") << line;
            EXPECT_EQ(tid, t[1].str()) << line;
            // An unnamed thread shows its id.
            EXPECT_EQ(name, t[2].str().empty() ? tid : t[2].str()) << line;
            EXPECT_EQ(file, "log_probe.cpp") << line;
            EXPECT_EQ(lineNo, t[3].str()) << line;
            ++perName[t[2].str()];
        } else if (text == "spdlog file log dir (QX FileChannel): " + dir + "/") {
            EXPECT_EQ(level, "I");
            EXPECT_EQ(file, "Spdlogger.cpp");
            ++startup;
        } else if (text.rfind("last line=", 0) == 0) {
            EXPECT_EQ(level, "E");
            EXPECT_EQ("last line=" + lineNo, text);
            ++last;
        } else {
            // The probe's debug and trace records would land here if the level let them through.
            ADD_FAILURE() << "unexpected line: " << line;
        }
    }
    EXPECT_EQ(startup, 1);
    EXPECT_EQ(last, 1);
    // Each thread logs 50 rounds of one printf and one stream record.
    EXPECT_EQ(perName["log-writer-thread-with-a-long-name"], 100);
    EXPECT_EQ(perName["中文线程"], 100);
    EXPECT_EQ(perName[""], 100);

    // The console got the same lines on standard error.
    bool errCrlf = false;
    int consoleRecords = 0;
    for (auto &line : crlfLines(r.err, &errCrlf)) {
        std::smatch m;
        // The start-up record may or may not meet the console sink.
        if (std::regex_match(line, m, kLine) && m[6].str().rfind("spdlog file log dir", 0) != 0) {
            ++consoleRecords;
        }
    }
    // Three threads with 100 records each, plus the final error record.
    EXPECT_EQ(consoleRecords, 301) << r.err.substr(0, 2000);
}

TEST(SpdloggerProbe, ConfiguredLevelSelectsRecords) {
    struct Case {
        int level;
        // Level letters expected in the file. Levels 3 and 4 raise the threshold to warning and
        // error; the others listed, including the out-of-range -1 and 9, behave as info.
        const char *written;
    } cases[] = {{-1, "IWE"}, {0, "IWE"}, {1, "IWE"}, {2, "IWE"}, {3, "WE"}, {4, "E"}, {9, "IWE"}};
    for (auto &c : cases) {
        testsupport::TempDir tmp{"zvlogs"};
        auto r = runProbe("levels " + tmp.path() + " " + std::to_string(c.level));
        ASSERT_EQ(r.status, 0) << c.level << ": " << r.err;
        auto names = testsupport::listing(tmp.path());
        ASSERT_EQ(names.size(), 1u);
        std::string text = testsupport::readFile(tmp.file(names[0]));
        std::string written = c.written;
        for (char letter : std::string("TDIWE")) {
            bool want = written.find(letter) != std::string::npos;
            // The bracket before and the CR LF after pin the whole text, so a letter elsewhere
            // cannot match.
            bool got = text.find(std::string("] lvl ") + letter + "\r\n") != std::string::npos;
            EXPECT_EQ(got, want) << "level " << c.level << " record " << letter << "\n" << text;
        }
        // Records no sink takes are dropped before they are formatted.
        EXPECT_NE(text.find("] gate " + written + "\r\n"), std::string::npos) << c.level << "\n" << text;
        // The start-up record is itself at info level, so levels 3 and 4 filter it out.
        bool startup = text.find("spdlog file log dir (QX FileChannel): ") != std::string::npos;
        EXPECT_EQ(startup, written.find('I') != std::string::npos) << c.level;
    }
}

TEST(SpdloggerProbe, LaterSetUpCallsChangeNothing) {
    testsupport::TempDir tmp{"zvlogs"};
    std::string second = tmp.file("second");
    // The probe sets up file and console at level 3, then again at level 0 with the second folder;
    // the later calls still have to return true.
    auto r = runProbe("twice " + tmp.file("first") + " " + second);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(second));
    auto names = testsupport::listing(tmp.file("first"));
    ASSERT_EQ(names.size(), 1u);
    std::string text = testsupport::readFile(tmp.file("first/" + names[0]));
    EXPECT_EQ(text.find("info after"), std::string::npos);
    EXPECT_NE(text.find("warn end\r\n"), std::string::npos);
    // One console sink at warn.
    EXPECT_EQ(r.err.find("info after"), std::string::npos) << r.err;
    auto at = r.err.find("warn end\r\n");
    ASSERT_NE(at, std::string::npos) << r.err;
    // A second console sink would write the record twice, so the search goes on behind the first
    // hit.
    EXPECT_EQ(r.err.find("warn end", at + 1), std::string::npos) << r.err;
}

TEST(SpdloggerProbe, FolderThatCannotBeMadeReturnsFalseAndLoggingGoesOn) {
    testsupport::TempDir tmp{"zvlogs"};
    // A plain file as parent makes creating the folder fail whatever the user's permissions.
    testsupport::writeFile(tmp.file("plain"), "a file, not a folder");
    auto r = runProbe("badfolder " + tmp.file("plain/logs"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // Before the console set-up the load-time logger on standard error writes.
    EXPECT_NE(r.err.find("still logging"), std::string::npos) << r.err;
    // Then "Spdlogger" alone: the record appears once, in the file layout.
    auto at = r.err.find("console after failure");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("console after failure", at + 1), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("] [W] ["), std::string::npos) << r.err;
}

TEST(SpdloggerProbe, BurstNeverBlocksTheCaller) {
    testsupport::TempDir tmp{"zvlogs"};
    // The probe puts a FIFO in place of today's file, so the worker blocks on opening it while
    // 100000 records are logged.
    auto r = runProbe("burst " + tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("burst returned, overruns (\\d+)"))) << r.err;
    // The worker was stuck: the queue overflowed instead of holding the caller.
    EXPECT_GT(std::stoul(m[1]), 0u);
}

TEST(SpdloggerProbe, ThreadThatExitedBeforeItsLinesKeepsItsName) {
    testsupport::TempDir tmp{"zvlogs"};
    // The probe counts the records itself: three rounds of two must carry the name of a thread
    // that was joined before the worker could write.
    auto r = runProbe("exited " + tmp.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("probe: names of the exited thread kept"), std::string::npos) << r.err;
}

TEST(SpdloggerProbe, NormalExitWritesTheLastLines) {
    testsupport::TempDir tmp{"zvlogs"};
    // The probe returns from main without flushing, so even record 99 depends on the work done at
    // exit.
    auto r = runProbe("exit " + tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    auto names = testsupport::listing(tmp.path());
    ASSERT_EQ(names.size(), 1u);
    std::string text = testsupport::readFile(tmp.file(names[0]));
    EXPECT_NE(text.find("before exit 99\r\n"), std::string::npos) << text;
}

TEST(SpdloggerProbe, RecordsAfterTheWorkerEndedGoStraightToTheFile) {
    testsupport::TempDir tmp{"zvlogs"};
    auto r = runProbe("afterworker " + tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // spdlog's default error handler prints this marker when logging fails.
    EXPECT_EQ(r.err.find("LOG ERROR"), std::string::npos) << r.err;
    auto names = testsupport::listing(tmp.path());
    ASSERT_EQ(names.size(), 1u);
    std::string text = testsupport::readFile(tmp.file(names[0]));
    EXPECT_NE(text.find("before the worker ends\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("after the worker ended\r\n"), std::string::npos) << text;
}

TEST(SpdloggerProbe, DayChangeUnderFaketimeOpensTheNewDatesFile) {
    // haveTool has already recorded a test failure, so this return does not pass silently.
    if (!testsupport::haveTool("faketime", "faketime")) {
        return;
    }
    testsupport::TempDir tmp{"zvlogs"};
    // faketime preloads its library; a sanitizer build must accept that.
    const char *asan = std::getenv("ASAN_OPTIONS");
    // Options already set follow after a colon: detect_leaks=0 gives
    // verify_asan_link_order=0:detect_leaks=0.
    std::string asanOptions =
        std::string("verify_asan_link_order=0") + (asan && *asan ? ":" : "") + (asan ? asan : "");
    // The @ lets the faked clock run on from two seconds before midnight. The monotonic clock
    // stays real, because the probe's deadlines use it.
    auto r = runProbe("midnight " + tmp.path(),
                      "ASAN_OPTIONS='" + asanOptions +
                          "' TZ=UTC DONT_FAKE_MONOTONIC=1 faketime -f '@2030-03-14 23:59:58'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testsupport::listing(tmp.path()),
              (std::vector<std::string>{"2030-03-14_00.log", "2030-03-15_00.log"}));
    std::string before = testsupport::readFile(tmp.file("2030-03-14_00.log"));
    std::string after = testsupport::readFile(tmp.file("2030-03-15_00.log"));
    // The last digit is left open, as start-up may take the clock from 58 to 59.
    EXPECT_NE(before.find("[+00:00 23:59:5"), std::string::npos) << before;
    EXPECT_NE(before.find("before midnight\r\n"), std::string::npos) << before;
    EXPECT_EQ(before.find("after midnight"), std::string::npos) << before;
    EXPECT_NE(after.find("[+00:00 00:00:"), std::string::npos) << after;
    EXPECT_NE(after.find("after midnight\r\n"), std::string::npos) << after;
}
