/*
 * Checks when a Timer stops, what destroying it does, and how it takes a throwing callback. The
 * timers run on shared pool pollers, so the tests watch the callback's lifetime and call count
 * from outside. Once the callback has been released no further tick can come, which makes the
 * count final.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "LogCapture.h"
#include "Poller/EventPollerPool.h"
#include "Poller/Timer.h"
#include "TestSupport.h"

using namespace toolkit;
using testsupport::waitFor;

namespace {

// A callback for a timer whose end shows: the timer's task drops the
// callback, and with it the sentinel, once it will never run again.
struct Probe {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<int> sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> alive = sentinel;
    std::function<bool()> make(std::function<bool(int)> body) {
        // Moved out, so that only the returned callback keeps alive from expiring. A Probe
        // therefore serves one make() call.
        auto held = std::move(sentinel);
        return [calls = calls, held, body] { return body(++*calls); };
    }
};

} // namespace

TEST(Timer, EndsWhenCallbackReturnsFalseOrPeriodIsZero) {
    auto poller = EventPollerPool::Instance().getPoller(false);
    struct Case {
        const char *name;
        float seconds;
        std::function<bool(int)> body;
        int expected_calls;
    };
    // With n < 3, ticks 1 and 2 go on and tick 3 ends the timer. The 0.0005 s period is below one
    // millisecond and ends after one call despite the true.
    std::vector<Case> cases = {
        {"false on first tick", 0.005f, [](int) { return false; }, 1},
        {"false on third tick", 0.005f, [](int n) { return n < 3; }, 3},
        {"zero period ends whatever it returns", 0.0005f, [](int) { return true; }, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Probe probe;
        auto timer = std::make_shared<Timer>(c.seconds, probe.make(c.body), poller);
        // timer is still held here, so the release comes from the task ending, not from the
        // Timer's destructor.
        ASSERT_TRUE(waitFor([&] { return probe.alive.expired(); }));
        EXPECT_EQ(probe.calls->load(), c.expected_calls);
    }
}

TEST(Timer, DestroyedBeforeFirstTickNeverCalls) {
    Probe probe;
    // Thirty seconds leaves no chance of a tick before the reset.
    auto timer = std::make_shared<Timer>(30.0f, probe.make([](int) { return true; }), nullptr);
    EXPECT_FALSE(probe.alive.expired());
    timer.reset();
    // Cancelled: the callback is released unrun.
    EXPECT_TRUE(waitFor([&] { return probe.alive.expired(); }));
    EXPECT_EQ(probe.calls->load(), 0);
}

TEST(Timer, ThrowingCallbackIsLoggedAndTimerGoesOn) {
    testsupport::LogCapture logs;
    std::atomic<int> calls{0};
    EventPoller::Ptr ran_on;
    std::atomic<bool> have_poller{false};
    auto timer = std::make_shared<Timer>(
        0.002f,
        [&] {
            // ran_on is a plain pointer; the test reads it only after the atomic calls has reached
            // 3.
            if (++calls == 1) {
                ran_on = EventPoller::getCurrentPoller();
                have_poller = true;
                throw std::runtime_error("boom in timer");
            }
            return calls < 3;
        },
        nullptr);
    ASSERT_TRUE(waitFor([&] { return calls >= 3; }));
    EXPECT_TRUE(logs.contains("error", "Exception occurred when do timer task: boom in timer"));
    ASSERT_TRUE(have_poller);
    // Without a poller the timer takes an event poller of the pool.
    EXPECT_NE(ran_on, nullptr);
}
