/*
 * Checks the agent event channel from post to callback: the exact text, the delivering thread and
 * order, and what happens when the callback is absent, throws, or is changed while events flow.
 * The channel is a single shared instance, so a callback left registered would carry over into the
 * next test and outlive the locals it captured. Delivery is asynchronous on the first exclusive
 * poller, so tests wait for a count or drain that poller's queue before they judge the result.
 * Recorder does the registering and clearing for the plain cases; the later tests register their
 * own lambdas.
 */
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "Poller/EventPollerPool.h"
#include "TestSupport.h"
#include "httpproxy/HttpProxyEventMgr.h"

using ZVN::HttpProxyEventMgr;

namespace {

// One call of the callback. The text is copied, as the callback only gets a reference to it.
struct Delivered {
    int agentId;
    int code;
    std::string json;
    bool onFirstExclusive;
};

// Records what the channel delivers; unregisters itself at the end.
class Recorder {
public:
    // The callback holds this, so a Recorder must stay at its address until its destructor has
    // unregistered it.
    Recorder() {
        HttpProxyEventMgr::getInstance().regAgentEventCallback(
            [this](int id, int code, const std::string &json) {
                auto poller = toolkit::EventPollerPool::Instance().getFirstExclusivePoller();
                // Deliveries append on the poller thread while the test thread reads.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_events.push_back({id, code, json, toolkit::EventPoller::getCurrentPoller() == poller});
            });
    }
    // Clearing waits for a delivery in progress, and this body runs before the members are
    // destroyed, so no callback can touch a dead mutex or vector.
    ~Recorder() { HttpProxyEventMgr::getInstance().clearAgentEventCallback(); }

    // Returns a copy, so callers can walk the events without the lock while more arrive.
    std::vector<Delivered> events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    // True once at least n events are in; a test that needs an exact number must check the size
    // itself.
    bool waitCount(size_t n) {
        return testsupport::waitFor([&] { return events().size() >= n; });
    }

private:
    std::mutex m_mutex;
    std::vector<Delivered> m_events;
};

// Runs everything queued on the delivering poller so far.
void drainChannel() {
    // The poller runs its tasks in order, so when this empty one returns, the deliveries queued
    // before it are done.
    toolkit::EventPollerPool::Instance().getFirstExclusivePoller()->sync([] {});
}

} // namespace

// The four forms the producers use, byte for byte, on the first exclusive
// poller and in posting order.
TEST(HttpProxyEventMgr, FormsAreCompactSortedAndEndInALineFeed) {
    Recorder recorder;
    auto &channel = HttpProxyEventMgr::getInstance();
    channel.postAgentJsonEvent(3, -1, "vlan addr invalid");
    channel.postAgentJsonEvent(3, -2, "连接失败");
    std::pair<const char *, ZVLINKTYPE> type{"type", ZVLINK_RELAY};
    // Above 2147483647, so a detour through a signed 32-bit integer would show up as a negative
    // port.
    std::pair<const char *, unsigned> port{"port", 4000000000u};
    std::pair<const char *, std::string> host{"host", "https://relay.example:8443"};
    // Passed as type, port, host but expected as host, port, type: the keys are sorted, not kept
    // in argument order.
    channel.postAgentJsonArgsEvent(3, 6, type, port, host);
    std::pair<const char *, std::string> location{"location", "http://127.0.0.1:5000/a?b=\"c\""};
    channel.postAgentJsonArgsEvent(4, 7, location);
    // The raw form passes its text on as it is, with no JSON around it and no line feed added.
    channel.postAgentEvent(4, 0, "raw text");
    channel.postAgentLinkSelectEvent(4, 6, 5);

    ASSERT_TRUE(recorder.waitCount(6));
    auto events = recorder.events();
    const std::vector<std::tuple<int, int, std::string>> expected = {
        {3, -1, "{\"msg\":\"vlan addr invalid\"}\n"},
        {3, -2, "{\"msg\":\"\\u8fde\\u63a5\\u5931\\u8d25\"}\n"},
        {3, 6, "{\"host\":\"https://relay.example:8443\",\"port\":4000000000,\"type\":2}\n"},
        {4, 7, "{\"location\":\"http://127.0.0.1:5000/a?b=\\\"c\\\"\"}\n"},
        {4, 0, "raw text"},
        {4, 6, "{\"type\":5}\n"},
    };
    // Must stop the test on a mismatch, since the loop indexes both lists by the expected size.
    ASSERT_EQ(events.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(events[i].agentId, std::get<0>(expected[i])) << i;
        EXPECT_EQ(events[i].code, std::get<1>(expected[i])) << i;
        EXPECT_EQ(events[i].json, std::get<2>(expected[i])) << i;
        EXPECT_TRUE(events[i].onFirstExclusive) << i;
    }
}

// Posts from several threads keep each thread's order, and none is
// delivered on the posting thread, also when it is the delivering poller.
TEST(HttpProxyEventMgr, EachPostersOrderIsKept) {
    Recorder recorder;
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        // The agent id carries the poster and the code its running number, which is all the order
        // check below needs. t is captured by value because the loop goes on changing it.
        posters.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                HttpProxyEventMgr::getInstance().postAgentEvent(t, i, "");
            }
        });
    }
    for (auto &poster : posters) {
        poster.join();
    }
    // Posted from the delivering poller itself: queued behind, never inline.
    std::atomic<bool> inline_delivery{false};
    auto poller = toolkit::EventPollerPool::Instance().getFirstExclusivePoller();
    // This task occupies the delivering poller, so no queued event can be delivered between the
    // two counts. If the count grows, the post itself called the callback.
    poller->sync([&] {
        auto before = recorder.events().size();
        HttpProxyEventMgr::getInstance().postAgentEvent(99, 0, "");
        inline_delivery = recorder.events().size() != before;
    });
    // 4 * 500 posts from the threads plus the one from the poller: 2001.
    ASSERT_TRUE(recorder.waitCount(kThreads * kEach + 1));
    EXPECT_FALSE(inline_delivery);
    // The next code due from each poster. Posters may interleave freely, but a lost, doubled or
    // swapped event breaks its own poster's sequence.
    std::vector<int> next(kThreads, 0);
    for (const auto &event : recorder.events()) {
        EXPECT_TRUE(event.onFirstExclusive);
        // Id 99 is the extra post and would index past the four counters.
        if (event.agentId == 99) {
            continue;
        }
        EXPECT_EQ(event.code, next[event.agentId]++) << "poster " << event.agentId;
    }
}

TEST(HttpProxyEventMgr, EventsWithoutACallbackAreDroppedNotReplayed) {
    auto &channel = HttpProxyEventMgr::getInstance();
    channel.clearAgentEventCallback();
    channel.postAgentJsonEvent(1, 0, "dropped");
    // Without this the first event could still be queued when Recorder registers, and would then
    // be delivered to it.
    drainChannel();
    Recorder recorder;
    channel.postAgentJsonEvent(2, 0, "kept");
    ASSERT_TRUE(recorder.waitCount(1));
    // Gives a wrongly kept event the time to arrive before the count is checked.
    drainChannel();
    auto events = recorder.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].agentId, 2);
}

// A callback that throws is logged by the poller; the next events still come.
TEST(HttpProxyEventMgr, ACallbackThatThrowsDoesNotStopDelivery) {
    testsupport::LogCapture log;
    auto &channel = HttpProxyEventMgr::getInstance();
    std::atomic<int> calls{0};
    channel.regAgentEventCallback([&](int, int code, const std::string &) {
        // Counted before the throw, so the failing call and the one after it make 2.
        ++calls;
        if (code == 1) {
            throw std::runtime_error("host failed");
        }
    });
    channel.postAgentEvent(1, 1, "");
    channel.postAgentEvent(1, 2, "");
    EXPECT_TRUE(testsupport::waitFor([&] { return calls.load() == 2; }));
    EXPECT_TRUE(log.waitFor("error", "Exception occurred when do async task: host failed"));
    // The lambda refers to locals of this test, so it has to go before they do.
    channel.clearAgentEventCallback();
}

// Clearing waits for a delivery in progress; replacing or clearing from
// inside the callback does not wait on itself.
TEST(HttpProxyEventMgr, ClearWaitsForADeliveryInProgress) {
    auto &channel = HttpProxyEventMgr::getInstance();
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> release{false};
    channel.regAgentEventCallback([&](int, int, const std::string &) {
        inside = true;
        // Holds the delivery open until the other thread releases it.
        testsupport::waitFor([&] { return release.load(); });
        finished = true;
    });
    channel.postAgentEvent(1, 0, "");
    // The delivery must have begun before the clear; an event still in the queue would simply be
    // dropped.
    ASSERT_TRUE(testsupport::waitFor([&] { return inside.load(); }));
    // Needs a thread of its own, because this one blocks in the clear until the callback returns.
    std::thread releaser([&] { release = true; });
    channel.clearAgentEventCallback();
    // Set by the callback's last statement, so it must be true as soon as the clear returns.
    EXPECT_TRUE(finished);
    releaser.join();

    std::atomic<int> seconds{0};
    std::atomic<int> firsts{0};
    // Code 1 reaches this callback, which installs its successor; code 2, queued behind it, must
    // reach the successor. Each therefore counts exactly one.
    channel.regAgentEventCallback([&](int, int code, const std::string &) {
        ++firsts;
        if (code == 1) {
            HttpProxyEventMgr::getInstance().regAgentEventCallback(
                [&](int, int, const std::string &) { ++seconds; });
        }
    });
    channel.postAgentEvent(1, 1, "");
    channel.postAgentEvent(1, 2, "");
    EXPECT_TRUE(testsupport::waitFor([&] { return seconds.load() == 1; }));
    EXPECT_EQ(firsts.load(), 1);

    std::atomic<bool> cleared{false};
    channel.regAgentEventCallback([&](int, int, const std::string &) {
        HttpProxyEventMgr::getInstance().clearAgentEventCallback();
        // Runs after the callback has unregistered itself, so the channel has to keep the running
        // callable alive until it returns. It also leaves nothing registered when the test ends.
        cleared = true;
    });
    channel.postAgentEvent(1, 0, "");
    EXPECT_TRUE(testsupport::waitFor([&] { return cleared.load(); }));
}
