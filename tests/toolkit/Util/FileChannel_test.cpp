/*
 * Tests dated, numbered log files: how their names are parsed and ordered, when a new file is
 * started, and which old ones are deleted. Most tests first prepare a temporary folder, then call
 * open() to build a channel, a sink and a synchronous logger, and move time by assigning the
 * fixture's clock. Records pass from the logger through the sink to the channel, and the tests
 * compare the folder listing and file text with what they expect. The last tests feed the channel
 * with toolkit records instead, which carry their own time.
 */
#include "Util/FileChannel.h"
#include "Util/qx_file_channel_sink.h"

#include <gtest/gtest.h>

#include <spdlog/logger.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include "TestSupport.h"
#include "Util/util.h"

using namespace toolkit;
namespace fs = std::filesystem;

namespace {

// Local noon of a fixed day, far from any real date.
time_t localTime(int year, int month, int day, int hour = 12, int min = 0, int sec = 0) {
    // struct tm counts years from 1900 and months from 0, so March 2030 is stored as 130 and 2.
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    // A negative value lets mktime work out whether daylight saving applies on that day, so the
    // hour is not shifted.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// Gives the date text that log file names begin with, so expected names follow the same clock
// value as the records.
std::string dateOf(time_t t) {
    return getTimeStr("%Y-%m-%d", t);
}

// A folder with a channel, its sink over a settable clock, and a synchronous
// logger over the sink.
struct SinkFixture : ::testing::Test {
    testsupport::TempDir tmp{"zvlog"};
    // The sink's clock lambda reads this member at every call, so assigning it moves time for the
    // records that follow.
    time_t now = localTime(2030, 3, 14);
    std::shared_ptr<FileChannel> channel;
    std::shared_ptr<qx_file_channel_sink> sink;
    std::shared_ptr<spdlog::logger> logger;

    // Tests call this themselves rather than through SetUp, because files meant to look like
    // leftovers of an earlier run must exist before the channel is built.
    void open() {
        channel = std::make_shared<FileChannel>("FileChannel", tmp.path(), LTrace);
        sink = std::make_shared<qx_file_channel_sink>(channel, [this] { return now; });
        logger = std::make_shared<spdlog::logger>("test", sink);
        logger->set_level(spdlog::level::trace);
    }
    void log(const std::string &text, spdlog::level::level_enum level = spdlog::level::warn, int line = 7) {
        // The text goes in as an argument of "{}", so braces inside it are not taken as format
        // fields.
        logger->log(spdlog::source_loc{"/work/src/dir/Some.cpp", line, "fn"}, level, "{}", text);
    }
    std::string file(const std::string &name) { return testsupport::readFile(tmp.file(name)); }
    // The default content lets a test tell whether an existing file was appended to or
    // overwritten.
    void touch(const std::string &name, const std::string &content = "old\r\n") {
        testsupport::writeFile(tmp.file(name), content);
    }
};

} // namespace

// The index needs at least two digits and may have more, so _1 fails while _100 passes. Month 13
// is refused although its shape fits, and the twenty-digit index is refused because it exceeds 64
// bits. The index given for a rejected name is only a filler and is not compared.
TEST(LogFileName, AcceptsOnlyTheChannelsOwnNames) {
    struct Case {
        const char *name;
        bool ok;
        uint64_t index;
    } cases[] = {
        {"2026-12-21_00.log", true, 0},
        {"2026-12-21_07.log", true, 7},
        {"2026-12-21_100.log", true, 100},
        {"notes.log", false, 0},
        {"2026-12-21_1.log", false, 0},
        {"2026-12-21_00.txt", false, 0},
        {"2026-12-21_00.log.bak", false, 0},
        {"2026-1-21_00.log", false, 0},
        {"2026-12-21_0a.log", false, 0},
        {"x2026-12-21_00.log", false, 0},
        {"2026-13-01_00.log", false, 0},
        {"2026-12-21-00.log", false, 0},
        {"2026-12-21_99999999999999999999.log", false, 0},
    };
    for (auto &c : cases) {
        LogFileName f;
        EXPECT_EQ(LogFileName::parse(c.name, f), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(f.index, c.index) << c.name;
        }
    }
    LogFileName f;
    ASSERT_TRUE(LogFileName::parse("1970-01-02_00.log", f));
    // Days are counted from 1970-01-01 as day 0, so the second of January is 1.
    EXPECT_EQ(f.dayNumber(), 1);
}

TEST(LogFileName, OrdersByDateThenNumericIndex) {
    // The comparator works on the path text alone; none of these files exist. The date decides
    // first, which puts index 999 of 2025 ahead of index 2 of 2026, and within one day 11 comes
    // before 100.
    std::set<std::string, LogFileOrder> files{"/d/2026-12-21_100.log", "/d/2026-12-21_11.log",
                                              "/d/2026-12-22_00.log", "/d/2026-12-21_02.log",
                                              "/d/2025-01-01_999.log"};
    std::vector<std::string> order(files.begin(), files.end());
    std::vector<std::string> expected{"/d/2025-01-01_999.log", "/d/2026-12-21_02.log", "/d/2026-12-21_11.log",
                                      "/d/2026-12-21_100.log", "/d/2026-12-22_00.log"};
    EXPECT_EQ(order, expected);
}

TEST(FileChannelLimits, SettersStoreAtLeastOne) {
    testsupport::TempDir tmp{"zvlog"};
    FileChannel channel("FileChannel", tmp.path());
    EXPECT_EQ(channel.maxDay(), 30u);
    EXPECT_EQ(channel.maxSize(), 128u);
    EXPECT_EQ(channel.maxCount(), 30u);
    // The folder is kept with a closing slash, although it was passed without one.
    EXPECT_EQ(channel.dir(), tmp.path() + "/");
    channel.setMaxDay(0);
    channel.setMaxSize(0);
    channel.setMaxCount(0);
    EXPECT_EQ(channel.maxDay(), 1u);
    EXPECT_EQ(channel.maxSize(), 1u);
    EXPECT_EQ(channel.maxCount(), 1u);
    channel.setMaxSize(5000);
    EXPECT_EQ(channel.maxSize(), 5000u);
}

using FileChannelSink = SinkFixture;

TEST_F(FileChannelSink, FirstRecordOpensTheDaysFileWithTheLineLayout) {
    open();
    // The name has 26 characters, more than the 15 Linux keeps for a thread, so finding it whole
    // in the line shows that the kernel's shortened copy is not what gets printed.
    setThreadName("sink-test-thread-long-name");
    uint64_t tid = static_cast<uint64_t>(syscall(SYS_gettid));
    log("first {} %s");
    log("no location", spdlog::level::err, 0);
    std::string name = dateOf(now) + "_00.log";
    EXPECT_EQ(testsupport::listing(tmp.path()), std::vector<std::string>{name});
    logger->flush();
    std::string text = file(name);
    // The fields are UTC offset with time and milliseconds, level letter, thread id with name,
    // file with line, then the message. The directory part of the source path is gone, and "{}"
    // and "%s" come through literally.
    std::regex line1("\\[[+-]\\d\\d:\\d\\d \\d\\d:\\d\\d:\\d\\d \\d{3}\\] \\[W\\] \\[" + std::to_string(tid) +
                     "-sink-test-thread-long-name\\] \\[Some\\.cpp:7\\] first \\{\\} %s\r\n");
    std::regex line2("\\[[^\\]]+\\] \\[E\\] \\[\\d+-[^\\]]+\\] \\[:\\] no location\r\n");
    auto eol = text.find("\r\n");
    ASSERT_NE(eol, std::string::npos) << text;
    EXPECT_TRUE(std::regex_match(text.substr(0, eol + 2), line1)) << text;
    EXPECT_TRUE(std::regex_match(text.substr(eol + 2), line2)) << text;
}

TEST_F(FileChannelSink, FlushReachesTheFileAndErrorsFlushAtOnce) {
    open();
    std::string name = dateOf(now) + "_00.log";
    log("buffered", spdlog::level::warn);
    // A short line stays in the stream's buffer until a flush.
    EXPECT_EQ(file(name), "");
    logger->flush();
    EXPECT_NE(file(name).find("buffered\r\n"), std::string::npos);
    // No flush call follows: an error record has to push itself to disk, so that it survives a
    // crash right after it.
    log("failure", spdlog::level::err);
    EXPECT_NE(file(name).find("failure\r\n"), std::string::npos);
}

// The limit of 1 means 1 MiB. Twenty chunks of 64 KiB make 1310720 bytes, above 1048576, yet the
// file may keep growing until more than 60 seconds have passed since the last check.
TEST_F(FileChannelSink, SizeIsCheckedOnlyAfterSixtySeconds) {
    open();
    channel->setMaxSize(1);
    const time_t t0 = now;
    std::string chunk(64 * 1024, 'x');
    log("start");       // opens _00
    log("first check"); // the first size check, on a small file
    for (int i = 0; i < 20; ++i) {
        log(chunk); // 1.25 MiB, no check within the minute
    }
    // Exactly 60 seconds is not enough; the check needs a larger gap, so this record still goes to
    // _00.
    now = t0 + 60;
    log("at 60 s");
    std::string day = dateOf(t0);
    EXPECT_EQ(testsupport::listing(tmp.path()), std::vector<std::string>{day + "_00.log"});

    // The check runs before the record is written, so the record that triggers the change is the
    // first one in _01 and not the last one in _00.
    now = t0 + 61;
    log("at 61 s");
    EXPECT_EQ(testsupport::listing(tmp.path()), (std::vector<std::string>{day + "_00.log", day + "_01.log"}));
    EXPECT_GT(fs::file_size(tmp.file(day + "_00.log")), 1024u * 1024u);
    logger->flush();
    std::string second = file(day + "_01.log");
    EXPECT_NE(second.find("at 61 s\r\n"), std::string::npos);
    EXPECT_EQ(second.find("at 60 s"), std::string::npos);
    // This is the index the next file will get: _00 and _01 have been opened, so it is 2.
    EXPECT_EQ(channel->fileIndex(), 2u);
}

TEST_F(FileChannelSink, NewDayStartsAtIndexZero) {
    open();
    now = localTime(2030, 3, 14, 23, 59, 59);
    log("before midnight");
    channel->changeFile(now); // a size change: _01 the same day
    log("still the same day");
    now = localTime(2030, 3, 15, 0, 0, 0);
    log("after midnight");
    logger->flush();
    EXPECT_EQ(testsupport::listing(tmp.path()),
              (std::vector<std::string>{"2030-03-14_00.log", "2030-03-14_01.log", "2030-03-15_00.log"}));
    EXPECT_NE(file("2030-03-15_00.log").find("after midnight\r\n"), std::string::npos);
    // The day change reset the index to 0, and opening _00 raised it to 1, whatever number the
    // previous day had reached.
    EXPECT_EQ(channel->fileIndex(), 1u);
}

TEST_F(FileChannelSink, RestartAppendsToTodaysHighestIndex) {
    // The channel is given no clock and picks its index while being built, so the files have to
    // carry the real current date, and the fixture's clock has to agree with it.
    now = time(nullptr);
    std::string today = dateOf(now);
    for (const char *index : {"00", "01", "03"}) {
        touch(today + "_" + index + ".log");
    }
    touch("2020-01-01_07.log");
    open();
    // The highest index found is reused, not the first gap: with 00, 01 and 03 present it is 3,
    // and the old file from 2020 with index 7 has no say.
    EXPECT_EQ(channel->fileIndex(), 3u);
    log("after restart");
    logger->flush();
    std::string text = file(today + "_03.log");
    // Old text at position 0 shows that the file was opened for appending.
    EXPECT_EQ(text.rfind("old\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("after restart\r\n"), std::string::npos) << text;
    channel->changeFile(now);
    EXPECT_TRUE(fs::exists(tmp.file(today + "_04.log")));
}

TEST_F(FileChannelSink, AgeCleanUpKeepsRecentDaysAndForeignFiles) {
    // The clock stands at noon, so stepping back whole days of 86400 seconds lands on the intended
    // date even across a one-hour clock change.
    const time_t day = 86400;
    for (int back : {10, 7, 6, 1}) {
        touch(dateOf(now - back * day) + "_00.log");
    }
    touch("notes.log");
    touch("readme.txt");
    touch("0000-00-00.log");
    fs::create_directory(tmp.file("2000-01-01_00.log")); // a folder, never a log file
    open();
    // Seven days include today, so files from 6 days back stay and those from 7 and 10 days back
    // go.
    channel->setMaxDay(7);
    log("today");
    std::vector<std::string> expected{dateOf(now - 6 * day) + "_00.log",
                                      dateOf(now - 1 * day) + "_00.log",
                                      dateOf(now) + "_00.log",
                                      "0000-00-00.log",
                                      "2000-01-01_00.log",
                                      "notes.log",
                                      "readme.txt"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(testsupport::listing(tmp.path()), expected);
    // Only the channel's own names are tracked: 6 days back, yesterday and today. Foreign files
    // and the folder are not counted.
    EXPECT_EQ(channel->knownFiles().size(), 3u);
    EXPECT_EQ(file("notes.log"), "old\r\n");
}

TEST_F(FileChannelSink, CountCleanUpDeletesOldestByNumberNeverTheCurrentFile) {
    now = time(nullptr);
    std::string today = dateOf(now);
    // As text "_100" sorts before "_11"; by number _11 is the older file.
    touch(today + "_11.log");
    touch(today + "_100.log");
    touch(dateOf(now - 86400) + "_05.log");
    touch("notes.log");
    open();
    // With room for one file, yesterday's _05 goes first and then _11. The current _100 stays, and
    // notes.log neither counts nor gets deleted.
    channel->setMaxCount(1);
    log("current");
    EXPECT_EQ(testsupport::listing(tmp.path()), (std::vector<std::string>{today + "_100.log", "notes.log"}));
    ASSERT_EQ(channel->knownFiles().size(), 1u);
    EXPECT_EQ(*channel->knownFiles().begin(), channel->path());
}

TEST_F(FileChannelSink, UnopenableFileDropsRecordsAndReportsOnce) {
    fs::create_directory(tmp.file(dateOf(now) + "_00.log")); // the path is taken by a folder
    open();
    // Descriptor 2 is captured because the failure is reported on standard error, the log file
    // itself being unavailable.
    testsupport::FdCapture err(2);
    log("dropped");
    log("dropped too");
    std::string errText = err.finish();
    EXPECT_FALSE(channel->canWrite());
    std::string report = "Failed to open log file: " + tmp.path() + "/" + dateOf(now) + "_00.log";
    auto at = errText.find(report);
    EXPECT_NE(at, std::string::npos) << errText;
    // Searching on from just past the first match finds no second report, although two records
    // were dropped.
    EXPECT_EQ(errText.find(report, at + 1), std::string::npos) << errText;
    // The next day opens a file again.
    now += 86400;
    // The changed date makes the sink try a new file, so a failed open costs the records of that
    // file and does not disable the channel for good.
    log("next day");
    EXPECT_TRUE(channel->canWrite());
    logger->flush();
    EXPECT_NE(file(dateOf(now) + "_00.log").find("next day\r\n"), std::string::npos);
}

TEST(FileChannelRecords, ToolkitRecordsRotateByTheirOwnTime) {
    testsupport::TempDir tmp{"zvlog"};
    Logger logger("prog");
    auto channel = std::make_shared<FileChannel>("FileChannel", tmp.path(), LInfo);
    logger.add(channel);
    auto ctx = std::make_shared<LogContext>(LWarn, "a.cpp", "f", 3);
    *ctx << "toolkit record";
    // The file name must come from this timestamp and not from the current time, hence a date that
    // no real clock would give during the run.
    ctx->m_tv.tv_sec = localTime(2031, 5, 6);
    logger.write(ctx);
    // LDebug is below the channel's LInfo, so this record must leave no trace in the file.
    auto low = std::make_shared<LogContext>(LDebug, "a.cpp", "f", 4);
    *low << "below the level";
    low->m_tv.tv_sec = localTime(2031, 5, 6);
    logger.write(low);
    channel->flush();
    std::string text = testsupport::readFile(tmp.file("2031-05-06_00.log"));
    EXPECT_NE(text.find(" W [prog] ["), std::string::npos) << text;
    EXPECT_NE(text.find("a.cpp:3 f | toolkit record\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("below the level"), std::string::npos);
}

// Building the channel without a path is allowed; the file is opened on the first write, and that
// is where the exception comes from.
TEST(FileChannelBase, OpenWithoutPathThrows) {
    Logger logger("prog");
    FileChannelBase channel;
    auto ctx = std::make_shared<LogContext>(LError, "a.cpp", "f", 3);
    try {
        channel.write(logger, ctx);
        FAIL() << "no exception";
    } catch (const std::runtime_error &ex) {
        EXPECT_STREQ(ex.what(), "Log file path must be set");
    }
}
