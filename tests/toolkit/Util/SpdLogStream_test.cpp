/*
 * Checks how log calls become text. The first test compares the compile-time rewrite of printf
 * formats into brace formats; the fixture's tests then send printf-style and stream records
 * through a capture and read them back as level|file|line|text. The last two tests work on the
 * process-wide default logger: one removes it and puts it back, the other expects the logger
 * installed at load time, so a test that swaps the default logger has to restore it.
 */
#include "Util/SpdLogStream.h"

#include <gtest/gtest.h>


#include <cstdio>
#include <iomanip>
#include <fcntl.h>
#include <unistd.h>

#include "LogCapture.h"
#include "TestSupport.h"

using namespace toolkit;

namespace {

// The format has to be a string literal: its converted size is a template argument, which a
// function parameter could not supply.
#define conv(f) std::string(to_brace_fmt<brace_fmt_size(f)>(f).data())

// Routes records into a string for the duration of a test.
class CapturingLogger : public ::testing::Test {
protected:
    std::string lines() { return m_capture.lines(); }
    void clear() { m_capture.clear(); }

    testsupport::LogCapture m_capture;
};

} // namespace

TEST(BraceFormat, ConversionTable) {
    struct Case {
        std::string got, want;
    } cases[] = {
        {conv("%d"), "{}"},
        {conv("%s and %s"), "{} and {}"},
        {conv("%llu %hu %lld %zu"), "{} {} {} {}"},
        {conv("100%%"), "100%"},
        {conv("%08x"), "{:08x}"},
        {conv("%02d"), "{:02}"},
        {conv("%-5s|"), "{:<5}|"},
        {conv("%5s|"), "{:>5}|"},
        {conv("%.3f"), "{:.3f}"},
        {conv("%#X"), "{:#X}"},
        {conv("%p"), "{}"},
        {conv("trailing %"), "trailing %"},
        {conv("ratio 50%, done"), "ratio 50%, done"},
        {conv("50% off"), "50{: o}ff"}, // "% o" is a real conversion
        {conv("a {} b"), "a {{}} b"},
        {conv("{%d}"), "{{{}}}"},
        {conv(""), ""},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.got, c.want);
    }
    // Two characters for {} plus the terminating NUL that conv relies on when it reads data() as a
    // C string.
    static_assert(brace_fmt_size("%d") == 3);
    static_assert(is_specifier('p') && !is_specifier('n') && !is_specifier('Z'));
}

TEST_F(CapturingLogger, PrintfKeepsWidthBaseAndLiterals) {
    PrintI("port %05d hex %x %s %.2f 100%% {x}", 80, 255, "ok", 1.5);
    PrintW("percent 50% no conversion");
    EXPECT_NE(lines().find("info|SpdLogStream_test.cpp|"), std::string::npos) << lines();
    EXPECT_NE(lines().find("|port 00080 hex ff ok 1.50 100% {x}\n"), std::string::npos) << lines();
    EXPECT_NE(lines().find("warning|SpdLogStream_test.cpp|"), std::string::npos);
    EXPECT_NE(lines().find("|percent 50% no conversion\n"), std::string::npos);
}

TEST_F(CapturingLogger, PrintfFormatErrorKeepsRecord) {
    // %x becomes {:x}, which fmt refuses for a string; the record still comes out, with the brace
    // format and the error as its text.
    PrintE("%x of a text", "abc");
    EXPECT_NE(lines().find("{:x} of a text (format error"), std::string::npos) << lines();
}

TEST_F(CapturingLogger, StreamRecords) {
    { InfoL; }
    EXPECT_EQ(lines(), "");
    // Nothing streamed gives no record, but a single blank does. The check uses __LINE__ - 1, so
    // it must stay directly below the log statement.
    InfoL << " ";
    EXPECT_EQ(lines(), "info|SpdLogStream_test.cpp|" + std::to_string(__LINE__ - 1) + "| \n");
    clear();
    WarnL << "a {} b %s " << 7 << ' ' << true << std::endl;
    EXPECT_EQ(lines(), "warning|SpdLogStream_test.cpp|" + std::to_string(__LINE__ - 1) + "|a {} b %s 7 1\n");
    clear();
    DebugL << std::hex << 255 << " " << std::setw(4) << std::setfill('0') << 7;
    EXPECT_NE(lines().find("|ff 0007\n"), std::string::npos) << lines();
}

TEST_F(CapturingLogger, LevelFilterBuildsNoText) {
    toolkit::getDefaultLogger()->set_level(spdlog::level::warn);
    int built = 0;
    // Counts evaluations: a filtered record must not even evaluate its arguments.
    auto count = [&built] { return ++built; };
    InfoL << count();
    PrintD("%d", count());
    EXPECT_EQ(built, 0);
    ErrorL << count();
    EXPECT_EQ(built, 1);
}

TEST(LoggingFallback, NoLoggerWritesOneLineToStandardError) {
    auto saved = getDefaultLogger();
    setDefaultLogger(nullptr);
    testsupport::FdCapture out(1);
    testsupport::FdCapture err(2);
    InfoL << "stream " << 1;
    int line1 = __LINE__ - 1;
    PrintW("printf %s %d", "two", 2);
    int line2 = __LINE__ - 1;
    writeSpdLog(spdlog::source_loc{}, spdlog::level::info, "no file");
    std::string e = err.finish();
    std::string o = out.finish();
    setDefaultLogger(saved);
    EXPECT_EQ(o, "");
    EXPECT_EQ(e, fmt::format("[zvagent] {}:{} stream 1\n[zvagent] {}:{} printf two 2\n[zvagent] ?:0 no file\n",
                             __FILE__, line1, __FILE__, line2));
}

TEST(LoggingFallback, LoadTimeLoggerIsStandardErrorZvagent) {
    auto logger = getDefaultLogger();
    ASSERT_TRUE(logger);
    EXPECT_EQ(logger->name(), "zvagent");
    testsupport::FdCapture out(1);
    testsupport::FdCapture err(2);
    InfoL << "to stderr";
    logger->flush();
    std::string e = err.finish();
    EXPECT_EQ(out.finish(), "");
    EXPECT_NE(e.find("to stderr"), std::string::npos);
}
