/*
 * Drives the logger with hand-made records and checks what reaches its channels: folding of
 * repeated records, line layout, level filtering and dispatch through an asynchronous writer.
 * Records carry a chosen timestamp, so the outcome depends on the milliseconds given to them and
 * not on how fast the test runs. Without a writer, captured lines can be read as soon as write
 * returns. With an AsyncLogWriter the channel is called on another thread, so the captured data is
 * locked and a test must wait, or destroy the writer, before it counts lines.
 */
#include "Util/Logger.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "TestSupport.h"
#include "Util/util.h"

using namespace toolkit;

namespace {

// Keeps every line the channel is asked to write, formatted without colour.
class CaptureChannel : public LogChannel {
public:
    explicit CaptureChannel(const std::string &name = "capture", int level = LTrace)
        : LogChannel(name, level) {}

    // The override does its own level check, which is what lets setLevel affect this channel: at
    // LWarn an LInfo record is dropped and an LError record is kept.
    void write(const Logger &logger, const LogContextPtr &ctx) override {
        if (ctx->m_level < m_level) {
            return;
        }
        std::ostringstream line;
        format(logger, line, ctx, false, true);
        // Formatting uses a local stream and needs no lock. Both pushes happen under one lock, so
        // entry i of the two vectors belongs to the same record.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(line.str());
        // Names the thread that is running this call, which may differ from the thread name stored
        // in the record.
        m_threads.push_back(getThreadName());
    }

    // Formats directly, with no level check and nothing stored, so layout tests need no channel
    // added to the logger.
    std::string formatWith(const Logger &logger, const LogContextPtr &ctx, bool color, bool detail) {
        std::ostringstream line;
        format(logger, line, ctx, color, detail);
        return line.str();
    }

    // Returns a copy made under the lock, so a caller can walk it while another thread still
    // appends.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    std::vector<std::string> threads() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::vector<std::string> m_threads;
};

const time_t kBase = 1900000000;

// A record made at kBase + ms, with fixed location and thread name.
LogContextPtr record(const std::string &text, int64_t ms, const std::string &thread = "worker", int line = 42,
                     int level = LInfo) {
    // The location is the same for all records except the line number, so two calls with equal
    // arguments but different times count as a repeat.
    auto ctx = std::make_shared<LogContext>(level, "/src/net/Session.cpp", "onRecv", line, "libzv.so");
    *ctx << text;
    ctx->m_thread_name = thread;
    // Replaces the record's time with the chosen one: 1234 ms gives kBase + 1 seconds and 234000
    // microseconds. A negative ms would leave tv_usec negative.
    ctx->m_tv.tv_sec = kBase + ms / 1000;
    ctx->m_tv.tv_usec = (ms % 1000) * 1000;
    return ctx;
}

// The note follows the text inside the same captured entry, although it starts with a line break,
// so a repeated record still adds one entry to lines().
const char *kNote = "\r\n    Last message repeated ";

// A new Fixture is built for each test, so no repeat count carries over. The test keeps its own
// reference to the channel to read it after handing it to the logger.
struct Fixture : ::testing::Test {
    Logger logger{"prog"};
    std::shared_ptr<CaptureChannel> channel = std::make_shared<CaptureChannel>();
    void SetUp() override { logger.add(channel); }
};

} // namespace

using LoggerRepeat = Fixture;

TEST_F(LoggerRepeat, EqualRecordsWithinHalfASecondWriteOneLineThenTheCount) {
    logger.write(record("same", 0));
    logger.write(record("same", 200));
    logger.write(record("same", 500));
    // The record at exactly 500 ms is still held back, so the limit itself belongs to the quiet
    // period.
    ASSERT_EQ(channel->lines().size(), 1u);
    EXPECT_EQ(channel->lines()[0].find(kNote), std::string::npos);

    // This is 600 ms after the written line but 100 ms after the previous repeat, so the period
    // runs from the written line. The count of 3 covers the records at 200, 500 and 600 ms.
    logger.write(record("same", 600));
    auto lines = channel->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("same\r\n    Last message repeated 3 times\n"), std::string::npos) << lines[1];
}

TEST_F(LoggerRepeat, DifferentRecordFirstRewritesTheRepeatedOne) {
    logger.write(record("first", 0));
    logger.write(record("first", 10));
    // A different record ends the run: the held-back repeat is written first, then the new record,
    // which gives three lines in all.
    logger.write(record("second", 20));
    auto lines = channel->lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("| first\n"), std::string::npos);
    // Written again with a count of 1: no note.
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_NE(lines[2].find("| second\n"), std::string::npos);
}

TEST_F(LoggerRepeat, RecordsDifferingInOneKeyAreNotSuppressed) {
    struct Case {
        const char *what;
        LogContextPtr second;
    } cases[] = {
        {"thread name", record("x", 1, "other-thread")},
        {"line", record("x", 1, "worker", 43)},
        {"text", record("y", 1)},
    };
    for (auto &c : cases) {
        // A fresh logger for each case keeps the previous case's last record out of the
        // comparison. The two records are 1 ms apart, so nothing but the changed key can explain
        // two lines.
        Logger fresh("prog");
        auto capture = std::make_shared<CaptureChannel>();
        fresh.add(capture);
        fresh.write(record("x", 0));
        fresh.write(c.second);
        EXPECT_EQ(capture->lines().size(), 2u) << c.what;
    }
}

TEST(LoggerFormat, DetailedLineLayout) {
    Logger logger("prog");
    CaptureChannel channel;
    // The braces and %s in the text must come out unchanged, which shows that the text is not used
    // as a format string. The 45 ms must be padded to .045.
    auto ctx = record("hello {} %s", 45);
    // The expected stamp is built from local time, so the test holds in any time zone.
    struct tm tm = getLocalTime(kBase);
    char stamp[64];
    snprintf(stamp, sizeof(stamp), "%d-%02d-%02d %02d:%02d:%02d.045", 1900 + tm.tm_year, 1 + tm.tm_mon,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string expected = std::string(stamp) + " I [prog] [" + std::to_string(getpid()) +
                           "-worker] /src/net/Session.cpp:42 onRecv | hello {} %s\n";
    EXPECT_EQ(channel.formatWith(logger, ctx, false, true), expected);

    // The flag replaces the logger's name.
    ctx->m_flag = "tag";
    EXPECT_NE(channel.formatWith(logger, ctx, false, true).find(" I [tag] ["), std::string::npos);

    // Without detail: time, letter, text.
    EXPECT_EQ(channel.formatWith(logger, ctx, false, false), std::string(stamp) + " I hello {} %s\n");
}

TEST(LoggerFormat, LettersColoursAndEmptyText) {
    Logger logger("prog");
    CaptureChannel channel;
    const char *letters[] = {"T", "D", "I", "W", "E"};
    // Both arrays are indexed by level, so they rely on the levels running from LTrace at 0 up to
    // LError without gaps.
    const char *colours[] = {"\033[94m", "\033[92m", "\033[96m", "\033[93m", "\033[91m"};
    for (int level = LTrace; level <= LError; ++level) {
        auto ctx = record("t", 0, "worker", 1, level);
        std::string line = channel.formatWith(logger, ctx, true, false);
        // Searching backwards from position 0 can match only at the start, so this checks that the
        // line begins with the colour.
        EXPECT_EQ(line.rfind(colours[level], 0), 0u) << level;
        EXPECT_NE(line.find(std::string(" ") + letters[level] + " t\033[0m\n"), std::string::npos) << line;
    }
    // An empty text yields nothing at all in the short form, not even a time stamp, but still
    // yields a line in the detailed form.
    auto empty = record("", 0);
    EXPECT_EQ(channel.formatWith(logger, empty, false, false), "");
    EXPECT_FALSE(channel.formatWith(logger, empty, false, true).empty());
}

TEST(LoggerChannels, DefaultConsoleChannelWritesToStandardErrorOnly) {
    Logger logger("prog");
    // Descriptors 1 and 2 are standard output and standard error. Both must be captured before the
    // write. No channel is added, so the logger falls back to its console.
    testsupport::FdCapture out(1), err(2);
    logger.write(record("to the console", 0, "worker", 1, LTrace));
    std::string errText = err.finish();
    EXPECT_EQ(out.finish(), "");
    EXPECT_NE(errText.find("T [prog] ["), std::string::npos) << errText;
    EXPECT_NE(errText.find("| to the console\n"), std::string::npos) << errText;
}

TEST(LoggerChannels, SetLevelAppliesToAddedChannelsOnly) {
    Logger logger("prog");
    auto a = std::make_shared<CaptureChannel>("a");
    auto b = std::make_shared<CaptureChannel>("b");
    logger.add(a);
    logger.add(b);
    logger.setLevel(LWarn);
    EXPECT_EQ(a->level(), LWarn);
    EXPECT_EQ(b->level(), LWarn);
    logger.write(record("info", 0, "worker", 1, LInfo));
    // Text and line differ from the record before, so the single line per channel comes from the
    // level and not from repeat folding.
    logger.write(record("error", 10, "worker", 2, LError));
    EXPECT_EQ(a->lines().size(), 1u);
    EXPECT_EQ(b->lines().size(), 1u);

    logger.del("a");
    EXPECT_EQ(logger.get("a"), nullptr);
    EXPECT_EQ(logger.get("b"), b);
}

TEST(AsyncLogWriter, DispatchesOnItsOwnNamedThread) {
    Logger logger("prog");
    auto channel = std::make_shared<CaptureChannel>();
    logger.add(channel);
    logger.setWriter(std::make_shared<AsyncLogWriter>());
    for (int i = 0; i < 20; ++i) {
        logger.write(record("n" + std::to_string(i), i * 1000));
    }
    // Dispatch happens on another thread, so the lines must be awaited. The records differ in
    // text, so none of the 20 is folded away.
    ASSERT_TRUE(testsupport::waitFor([&] { return channel->lines().size() == 20; }));
    for (auto &name : channel->threads()) {
        EXPECT_EQ(name, "async log");
    }
    logger.setWriter(nullptr);
}

namespace {

// Blocks its first write until released, so later records stay queued.
class GateChannel : public CaptureChannel {
public:
    void write(const Logger &logger, const LogContextPtr &ctx) override {
        {
            // The gate lock ends with this block, before the base class formats and stores the
            // line. Once the gate is open, later writes pass straight through.
            std::unique_lock<std::mutex> lock(m_gate_mutex);
            m_entered = true;
            m_cv.notify_all();
            // The condition is tested before sleeping and after each wake-up, so an early open()
            // is not missed and a spurious wake-up does no harm.
            m_cv.wait(lock, [this] { return m_open; });
        }
        CaptureChannel::write(logger, ctx);
    }
    void waitEntered() {
        std::unique_lock<std::mutex> lock(m_gate_mutex);
        m_cv.wait(lock, [this] { return m_entered; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(m_gate_mutex);
        m_open = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_gate_mutex;
    std::condition_variable m_cv;
    bool m_entered = false;
    bool m_open = false;
};

} // namespace

TEST(AsyncLogWriter, DestructionWritesWhatIsStillQueued) {
    Logger logger("prog");
    auto channel = std::make_shared<GateChannel>();
    logger.add(channel);
    auto writer = std::make_shared<AsyncLogWriter>();
    logger.setWriter(writer);
    logger.write(record("r0", 0));
    // Once r0 is inside the channel the writer's thread is stuck there, so r1 to r99 have to queue
    // up.
    channel->waitEntered();
    for (int i = 1; i < 100; ++i) {
        logger.write(record("r" + std::to_string(i), i * 1000));
    }
    // The gate must open before the writer is destroyed, since writing out the queue would
    // otherwise wait on it forever.
    channel->open();
    // The logger's reference goes first, so that the reset on the next line can drop the last one
    // and run the destructor here.
    logger.setWriter(nullptr);
    writer.reset();
    // There is no wait here: all 100 lines must be present, in order, once the destructor has
    // returned.
    auto lines = channel->lines();
    ASSERT_EQ(lines.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        // The newline in the search text keeps "r1" from matching "r10".
        EXPECT_NE(lines[i].find("| r" + std::to_string(i) + "\n"), std::string::npos) << lines[i];
    }
}

TEST(LoggerInstance, IsNamedAfterTheProgram) {
    EXPECT_EQ(&Logger::Instance(), &Logger::Instance());
    EXPECT_EQ(Logger::Instance().getName(), exeName());
    EXPECT_EQ(kBroadcastLogEvent, "kBroadcastLogEvent");
}
