#include "Util/TimeTicker.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace toolkit;

namespace {

// A raw clock that the test sets before each call.
struct FakeClock {
    uint64_t now = 0;
    SmoothTicker::Clock fn() {
        return [this] { return now; };
    }
};

} // namespace

TEST(SmoothTicker, AnswersFollowTheAlgorithm) {
    struct Case {
        const char *name;
        uint64_t reset_ms;
        std::vector<uint64_t> clock;
        std::vector<uint64_t> answers;
    } cases[] = {
        {"steady pace is passed through", 10000, {100, 140, 180, 220}, {100, 140, 180, 220}},
        // Three frames at once, then a late one: the late one is pulled in.
        {"burst is spread", 10000, {100, 100, 100, 200, 210}, {100, 100, 100, 133, 160}},
        // Anchored at 1000; the estimate runs ahead of the clock (1185 at
        // 1150), the anchor is dropped after 100 ms, the clock is behind the
        // last answer so the answers creep on, and re-anchor once it passes.
        {"creeps while the clock is behind, then re-anchors",
         100,
         {1000, 1090, 1090, 1150, 1160, 1170, 1300, 1340},
         {1000, 1090, 1135, 1185, 1198, 1209, 1300, 1340}},
        // A clock reading 0 is no anchor: the next reading anchors.
        {"zero is not an anchor", 10000, {0, 0, 50, 90}, {0, 0, 50, 90}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        SmoothTicker ticker(c.reset_ms, clock.fn());
        ASSERT_EQ(c.clock.size(), c.answers.size());
        for (size_t i = 0; i < c.clock.size(); ++i) {
            clock.now = c.clock[i];
            EXPECT_EQ(ticker.elapsedTime(), c.answers[i]) << "call " << i << " at " << c.clock[i];
        }
    }
}

TEST(SmoothTicker, NeverGoesBackForARisingClock) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        FakeClock clock;
        uint64_t reset_ms = std::uniform_int_distribution<uint64_t>(1, 20000)(rng);
        SmoothTicker ticker(reset_ms, clock.fn());
        clock.now = std::uniform_int_distribution<uint64_t>(0, 1u << 30)(rng);
        uint64_t last = 0;
        for (int i = 0; i < 5000; ++i) {
            switch (rng() % 10) {
            case 0: // burst: same reading
                break;
            case 1: // stall
                clock.now += std::uniform_int_distribution<uint64_t>(500, 60000)(rng);
                break;
            default:
                clock.now += std::uniform_int_distribution<uint64_t>(1, 80)(rng);
            }
            uint64_t answer = ticker.elapsedTime();
            ASSERT_GE(answer, last) << "call " << i << " at " << clock.now;
            last = answer;
        }
    }
}

TEST(SmoothTicker, DefaultClockStartsNearZero) {
    SmoothTicker ticker;
    // Milliseconds since construction, not since some epoch.
    EXPECT_LT(ticker.elapsedTime(), 60000u);
}
