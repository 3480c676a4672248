/*
 * Checks that a ticker measures time since its creation and since its last reset, and that it logs
 * a warning on destruction once it has outlived a nonzero limit. The tests poll the ticker itself
 * instead of sleeping, and inner scopes force the destructor to run before the captured lines are
 * read.
 */
#include "Util/TimeTicker.h"

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "TestSupport.h"

using namespace toolkit;

TEST(Ticker, MeasuresAndResets) {
    Ticker ticker;
    ASSERT_TRUE(testsupport::waitFor([&] { return ticker.elapsedTime() >= 3; }));
    EXPECT_GE(ticker.createdTime(), 3u);
    ticker.resetTime();
    // A reset restarts elapsedTime but leaves createdTime running, so the two drift apart.
    EXPECT_LT(ticker.elapsedTime(), ticker.createdTime());
    EXPECT_GE(ticker.createdTime(), 3u);
}

TEST(Ticker, LimitZeroNeverReports) {
    testsupport::LogCapture capture;
    {
        Ticker ticker(0, SpdLogStream(spdlog::level::warn, "caller.cpp", 7, "fn"), true);
        ASSERT_TRUE(testsupport::waitFor([&] { return ticker.createdTime() > 5; }));
    }
    {
        Ticker byDefault;
        ASSERT_TRUE(testsupport::waitFor([&] { return byDefault.createdTime() > 5; }));
    }
    EXPECT_EQ(capture.lines(), "");
}

TEST(Ticker, ReportsWhenLivingPastTheLimit) {
    testsupport::LogCapture capture;
    { Ticker quick(1000000, SpdLogStream(spdlog::level::warn, "caller.cpp", 7, "fn")); }
    EXPECT_EQ(capture.lines(), "") << "within the limit";
    {
        Ticker slow(2, SpdLogStream(spdlog::level::warn, "caller.cpp", 7, "fn"));
        ASSERT_TRUE(testsupport::waitFor([&] { return slow.createdTime() > 2; }));
    }
    std::string out = capture.lines();
    // rfind at position 0 is a prefix test; the duration varies and is left unchecked.
    EXPECT_EQ(out.rfind("warning|caller.cpp|7|take time: ", 0), 0u) << out;
    EXPECT_NE(out.find("ms, thread may be overloaded\n"), std::string::npos) << out;
}
