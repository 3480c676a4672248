// The statistics manager: rate-limited, posted HTTP error reports on an
// injected clock, immediate reports on the sender's thread, the session's
// life between init and release, the weak record maps, and senders racing
// init and release (run under tsan too).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "Poller/EventPollerPool.h"
#include "TestSupport.h"
#include "statistics/RateLimiter.h"
#include "statistics/StatisticsManager.h"

using namespace p2sp;
using namespace std::chrono_literals;

namespace {

// The thread and the poller check are recorded while the callback runs, because neither can be
// found out afterwards.
struct Report {
    std::string name, json;
    std::thread::id thread;
    bool onPoller = false;
};

// Collects what the callback receives.
class Sink {
public:
    // The returned function holds a plain pointer to this Sink, so the Sink must still exist
    // whenever a report is delivered. Without a poller, onPoller is false in each report.
    StatisticsManager::Callback callback(toolkit::EventPoller::Ptr poller = nullptr) {
        return [this, poller](std::string name, std::string json) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_reports.push_back(
                {name, json, std::this_thread::get_id(), poller && poller->isCurrentThread()});
        };
    }
    // Returns a copy made under the lock, so a test can index into it while another thread is
    // still delivering.
    std::vector<Report> reports() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }
    // Takes the lock through reports(), so it must not be called with m_mutex held: std::mutex
    // cannot be locked twice by one thread.
    size_t size() const { return reports().size(); }
    // Returns true at n reports or more. Tests that need an exact number check size() as well.
    bool waitFor(size_t n) const {
        return testsupport::waitFor([&] { return size() >= n; }, 10s);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Report> m_reports;
};

// Gives the value of the id key, an empty string if the id is empty, and "?" if the line has no
// such key, so the two cases stay apart.
std::string sessionOf(const std::string &json) {
    auto at = json.find("\"zv_agent_id\":\"");
    if (at == std::string::npos) {
        return "?";
    }
    // 15 is the length of the searched text, so this moves to the first character of the id.
    at += 15;
    return json.substr(at, json.find('"', at) - at);
}

// Each test starts from a released manager whose limiters read clock.
class StatisticsManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_clock = 100000;
        auto &m = StatisticsManager::getInstance();
        m.release();
        // The clock is set while the manager is released, ahead of the init in each test. The
        // function reads a member of this fixture, so it must not stay in the manager longer than
        // the fixture lives.
        m.setLimiterClock([this] { return m_clock.load(); });
        m_poller = toolkit::EventPollerPool::Instance().getPoller(false);
    }
    void TearDown() override {
        auto &m = StatisticsManager::getInstance();
        m.release();
        // Takes the fixture's clock out of the singleton, which lives on after this test.
        m.setLimiterClock(RateLimiter::steadyMilliseconds);
    }
    // Sends one HTTP error from the test poller and waits until every task
    // posted there before has run.
    void sendHttpErrorOnPoller(const std::string &url) {
        m_poller->sync([&] {
            QosHttpError error;
            error.m_url = url;
            StatisticsManager::getInstance().sendHttpError(error);
        });
        // A delivery posted by the send is queued ahead of this empty task. When it has run, an
        // unchanged report count means the error was dropped and not merely late.
        m_poller->sync([] {});
    }

    // Atomic because limiters read it on the poller or sender threads while the test thread moves
    // it.
    std::atomic<uint32_t> m_clock{0};
    toolkit::EventPoller::Ptr m_poller;
};

} // namespace

TEST(RateLimiter, WindowOnInjectedClock) {
    struct Step {
        uint32_t now;
        bool allowed;
    };
    struct Case {
        const char *name;
        size_t slots;
        std::vector<Step> steps;
    };
    // With several slots each admission is measured against the oldest one still held. In the last
    // case 6000 is 1000 ms after 5000 and passes, 6050 is just 950 ms after 5100 and is refused,
    // and 6100 passes. In the wrapping case 0xFFFFFF00 lies 256 ms before the wrap, so 743 is 999
    // ms later and 744 is 1000.
    for (const Case &c : std::vector<Case>{
             {"200 ms apart dropped, 1000 ms delivered", 1, {{5000, true}, {5200, false}, {6000, true}}},
             {"refusals keep the window",
              1,
              {{5000, true}, {5500, false}, {5999, false}, {6000, true}, {6999, false}}},
             {"exactly the interval", 1, {{1, true}, {1000, false}, {1001, true}}},
             {"32-bit clock wraps", 1, {{0xFFFFFF00u, true}, {100, false}, {743, false}, {744, true}}},
             {"two slots, two per window",
              2,
              {{5000, true}, {5100, true}, {5200, false}, {6000, true}, {6050, false}, {6100, true}}},
         }) {
        uint32_t now = 0;
        // The limiter reads now by reference, so assigning it in the loop below moves the clock.
        // Each case gets a fresh limiter, whose first call is admitted whatever the clock says.
        RateLimiter limiter(c.slots, 1000, [&] { return now; });
        for (const auto &s : c.steps) {
            now = s.now;
            EXPECT_EQ(limiter.allow(), s.allowed) << c.name << " at " << s.now;
        }
    }
}

TEST(RateLimiter, ConcurrentCallersAdmitOne) {
    // The clock stands still at 77, so the window never ends and one of the 8000 calls may pass. A
    // check and an update that were not one step would let a second caller in.
    RateLimiter limiter(1, 1000, [] { return 77u; });
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                admitted += limiter.allow();
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(admitted, 1);
}

TEST_F(StatisticsManagerTest, HttpErrorsRateLimitedOnCallersPoller) {
    Sink sink;
    auto &m = StatisticsManager::getInstance();
    m.init(sink.callback(m_poller), 120000, m_poller);

    // Posted, never delivered inside the send.
    size_t duringSend = 99;
    m_poller->sync([&] {
        QosHttpError error;
        error.m_url = "/first";
        m.sendHttpError(error);
        // The send writes the session id into the caller's own record, not just into the report.
        EXPECT_FALSE(error.m_id.empty());
        duringSend = sink.size();
    });
    EXPECT_EQ(duringSend, 0u);
    ASSERT_TRUE(sink.waitFor(1));
    auto first = sink.reports()[0];
    EXPECT_EQ(first.name, "zv_agent_r_e_st");
    EXPECT_TRUE(first.onPoller);
    EXPECT_NE(first.json.find(R"("zv_agent_url":"/first")"), std::string::npos);
    EXPECT_EQ(sessionOf(first.json).size(), 32u);

    // The clock goes from 100000 to 100200, 100999 and then 101000. If a refused error restarted
    // the window, the last one would come 1 ms after a refusal and be dropped too.
    m_clock += 200;
    sendHttpErrorOnPoller("/dropped");
    m_clock += 799; // 999 ms after the first
    sendHttpErrorOnPoller("/dropped too");
    EXPECT_EQ(sink.size(), 1u);
    m_clock += 1; // 1000 ms after the first admitted one
    sendHttpErrorOnPoller("/second");
    ASSERT_TRUE(sink.waitFor(2));
    EXPECT_NE(sink.reports()[1].json.find(R"("zv_agent_url":"/second")"), std::string::npos);
    EXPECT_EQ(sink.size(), 2u);
}

TEST_F(StatisticsManagerTest, HttpErrorFromPlainThreadGoesToSharedPoller) {
    Sink sink;
    auto &m = StatisticsManager::getInstance();
    m.init(sink.callback(), 120000, m_poller);
    QosHttpError error;
    m.sendHttpError(error);
    ASSERT_TRUE(sink.waitFor(1));
    // The calling thread runs no poller, so the report has to arrive on some other thread.
    EXPECT_NE(sink.reports()[0].thread, std::this_thread::get_id());
}

TEST_F(StatisticsManagerTest, ImmediateReportsOnSendersThreadBeforeReturn) {
    Sink sink;
    auto &m = StatisticsManager::getInstance();
    m.init(sink.callback(), 120000, m_poller);

    QosLinkStatusStatistics link("peer");
    m.sendLinkStatusInfo(link);
    QosP2PHoleInfo hole;
    m.sendP2PHoleInfo(hole);
    QosP2PLaunchInfo launch("peer", 1);
    m.sendP2PLaunchInfo(launch);
    QosTransLaunchInfo trans;
    m.sendTransLaunchInfo(trans);

    // There is no wait here on purpose: all four reports must already be in the sink, in the order
    // of the calls.
    auto reports = sink.reports();
    ASSERT_EQ(reports.size(), 4u);
    std::vector<std::string> names;
    for (const auto &r : reports) {
        EXPECT_EQ(r.thread, std::this_thread::get_id());
        names.push_back(r.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"zv_agent_link_change", "zv_agent_p_hole", "zv_agent_p_launch",
                                               "zv_agent_xq_launch"}));
    std::string session = sessionOf(reports[0].json);
    EXPECT_EQ(session.size(), 32u);
    EXPECT_EQ(sessionOf(reports[1].json), session);
    // The launch record has no id key, so its whole line is compared in place of a session check.
    EXPECT_EQ(reports[2].json, "{\"zv_agent_pid\":\"peer\",\"zv_agent_ptype\":1}\n");
}

TEST_F(StatisticsManagerTest, NothingBeforeInitOrAfterRelease) {
    Sink sink;
    auto &m = StatisticsManager::getInstance();
    // Before init: records stamped with empty ids, nothing posted.
    m_poller->sync([&] {
        QosHttpError error;
        // Planted so that the check below can tell an id overwritten with an empty one from an id
        // left alone.
        error.m_id = "stale";
        m.sendHttpError(error);
        EXPECT_EQ(error.m_id, "");
    });
    QosLinkStatusStatistics link("p");
    m.sendLinkStatusInfo(link);

    m.init(sink.callback(), 120000, m_poller);
    sendHttpErrorOnPoller("/after-init");
    ASSERT_TRUE(sink.waitFor(1));
    EXPECT_EQ(sink.size(), 1u); // the earlier send left no task behind
    std::string firstSession = sessionOf(sink.reports()[0].json);

    m.release();
    m.sendLinkStatusInfo(link);
    sendHttpErrorOnPoller("/after-release");
    EXPECT_EQ(sink.size(), 1u);
    size_t before = sink.size();

    // A new init: a new session id, and a new limiter admits the next error
    // at once, at the same clock reading as the last admitted one.
    m.init(sink.callback(), 120000, m_poller);
    // The clock has not moved since the error sent after the first init, so the earlier limiter
    // would refuse this one.
    sendHttpErrorOnPoller("/new-session");
    ASSERT_TRUE(sink.waitFor(before + 1));
    auto last = sink.reports().back();
    EXPECT_NE(last.json.find("/new-session"), std::string::npos);
    EXPECT_NE(sessionOf(last.json), firstSession);
    EXPECT_EQ(sessionOf(last.json).size(), 32u);
}

TEST_F(StatisticsManagerTest, PostedErrorOfEarlierSessionNotDelivered) {
    Sink sink;
    auto &m = StatisticsManager::getInstance();
    m.init(sink.callback(), 120000, m_poller);
    // The send runs on the poller, which then stays busy so that the posted
    // delivery waits behind it until the session has been replaced.
    std::promise<void> sent, go;
    auto proceed = go.get_future();
    m_poller->async([&] {
        QosHttpError e;
        e.m_url = "/old";
        m.sendHttpError(e);
        // Signalled after the send, so the release below cannot overtake it and the error really
        // belongs to the first session.
        sent.set_value();
        proceed.wait();
    });
    sent.get_future().wait();
    // The poller is blocked until go is set, so release and init must both return without waiting
    // for it. If either ran work on the poller synchronously, this test would hang.
    m.release();
    m.init(sink.callback(), 120000, m_poller);
    go.set_value();
    // The first sync gets behind the busy task and the delivery it posted, the second behind
    // whatever those tasks may have posted in turn.
    m_poller->sync([] {});
    m_poller->sync([] {});
    // The manager is initialised again with the same sink, so being initialised is not enough: the
    // delivery must notice that its session is gone.
    EXPECT_EQ(sink.size(), 0u);
    // The new session's own errors go through.
    sendHttpErrorOnPoller("/new");
    ASSERT_TRUE(sink.waitFor(1));
    EXPECT_NE(sink.reports()[0].json.find("/new"), std::string::npos);
}

TEST_F(StatisticsManagerTest, RecordMapsAreWeakAndStamped) {
    auto &m = StatisticsManager::getInstance();
    Sink sink;
    m.init(sink.callback(), 120000, m_poller);
    auto a = m.createProxyStatistics(1001);
    auto again = m.createProxyStatistics(1001);
    EXPECT_EQ(a, again);
    auto b = m.createProxyStatistics(1002);
    ASSERT_TRUE(b);
    EXPECT_NE(a, b);
    b->addCount(QosProxyStatistics::PR, 1);
    std::string session = sessionOf(b->getInfoString());
    EXPECT_EQ(session.size(), 32u);
    // An ended record leaves an empty result under its key.
    b.reset();
    // The variable a still holds record 1001, so it lives on, while b was the sole holder of 1002.
    again.reset();
    // A key whose record has ended does not get a new one in the same session. Callers need a
    // fresh key for each record and must expect a null result otherwise.
    EXPECT_EQ(m.createProxyStatistics(1002), nullptr);
    // The relay-tunnel record divides by the session's upload period.
    auto pg = m.createPGStatistics("peer-x");
    EXPECT_EQ(pg, m.createPGStatistics("peer-x"));
    pg->setStatus(true);
    // 120000 bytes over the 120000 ms given to init make 120000 * 1000 / 120000 = 1000 bytes per
    // second.
    pg->addCount(120000, 0, 0, 0);
    EXPECT_NE(pg->getInfoString().find(R"("zv_agent_send":1000)"), std::string::npos);
    EXPECT_EQ(sessionOf(pg->getInfoString()), session);
    auto trans = m.CreateTransStatistics("conn");
    EXPECT_EQ(sessionOf(trans->getInfoString()), session);
    // No periodic upload is armed: the counting records never reach the host.
    EXPECT_EQ(sink.size(), 0u);
}

TEST_F(StatisticsManagerTest, PeriodicPassDeliversLiveCountingRecords) {
    auto &m = StatisticsManager::getInstance();
    Sink sink;
    // The return value is 0 without a session and the upload period with one.
    EXPECT_EQ(m.onTimerCallback(), 0u); // not initialised
    m.init(sink.callback(), 5000, m_poller);
    auto proxy = m.createProxyStatistics(2001);
    auto idle = m.createProxyStatistics(2002);
    proxy->addCount(QosProxyStatistics::DR, 3);
    auto pg = m.createPGStatistics("pass-peer");
    pg->setStatus(true);
    pg->addCount(5000, 10000, 4, 2);
    { auto ended = m.createProxyStatistics(2003); }
    // The pass is called directly, so nothing waits for the 5 seconds, and its reports are in the
    // sink when it returns.
    EXPECT_EQ(m.onTimerCallback(), 5000u);
    std::vector<std::string> names;
    for (const auto &r : sink.reports()) {
        names.push_back(r.name);
    }
    // The idle proxy record renders empty and is not delivered.
    EXPECT_EQ(std::count(names.begin(), names.end(), "zv_agent_r_st"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "zv_agent_pg_st"), 1);
    // Read records are reset.
    EXPECT_EQ(proxy->getInfoString(), "");
    m.release();
    EXPECT_EQ(m.onTimerCallback(), 0u);
}

TEST_F(StatisticsManagerTest, CallbackMayReleaseFromInside) {
    auto &m = StatisticsManager::getInstance();
    std::atomic<int> calls{0};
    m.init(
        [&](std::string, std::string) {
            ++calls;
            // This would deadlock if the sender held, during the callback, a plain mutex that
            // release also takes. The second send then finds no session, so calls stays at 1.
            StatisticsManager::getInstance().release();
        },
        120000, m_poller);
    QosP2PHoleInfo hole;
    m.sendP2PHoleInfo(hole);
    m.sendP2PHoleInfo(hole);
    EXPECT_EQ(calls, 1);
}

TEST_F(StatisticsManagerTest, SendersDuringInitReleaseLoop) {
    auto &m = StatisticsManager::getInstance();
    m_clock = 0;
    // Every limiter admits: the clock moves a second per reading.
    m.setLimiterClock([this] { return m_clock += 1000; });
    std::atomic<bool> released{true};
    std::atomic<int> violations{0}, delivered{0};
    std::atomic<bool> stop{false};
    std::atomic<int> nextKey{10000};
    auto callback = [&](std::string, std::string) {
        // The flag is set after release has returned, so a violation is a callback that was still
        // running or started later. Release therefore has to wait for callbacks in progress on
        // other threads.
        if (released) {
            ++violations;
        }
        ++delivered;
    };
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads start. With eight
        // threads and t % 4, two threads run each kind of sender.
        senders.emplace_back([&, t] {
            while (!stop) {
                switch (t % 4) {
                case 0: {
                    QosHttpError e;
                    m.sendHttpError(e);
                    break;
                }
                case 1: {
                    QosLinkStatusStatistics l("p");
                    m.sendLinkStatusInfo(l);
                    break;
                }
                case 2: {
                    // Used without a null check, which holds because a null result comes from a
                    // key whose record has ended.
                    auto r = m.createProxyStatistics(nextKey++); // keys are never reused
                    r->addCount(QosProxyStatistics::PR, 1);
                    break;
                }
                default: {
                    QosP2PHoleInfo h;
                    m.sendP2PHoleInfo(h);
                    // Two threads share this key and drop the record at once, so the result may be
                    // null and is not used.
                    auto pg = m.createPGStatistics("peer");
                    break;
                }
                }
            }
        });
    }
    // Rounds go on until the senders have been seen delivering (they may
    // start late on a loaded machine), 200 at least.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // After 200 rounds the loop goes on until 100 deliveries have been seen, or gives up at the 20
    // second deadline.
    for (int i = 0; i < 200 || (delivered < 100 && std::chrono::steady_clock::now() < deadline); ++i) {
        released = false;
        // The flag is cleared before init, since a sender may deliver as soon as the session
        // exists, even before init returns.
        m.init(callback, 120000, m_poller);
        std::this_thread::yield();
        m.release();
        released = true;
    }
    stop = true;
    for (auto &t : senders) {
        t.join();
    }
    // The senders have been joined, so they post nothing more. An empty task on every poller then
    // flushes deliveries still queued, which would otherwise use the test's local counters after
    // they are gone.
    toolkit::EventPollerPool::Instance().for_each(
        [](const toolkit::TaskExecutor::Ptr &e) { e->sync([] {}); });
    EXPECT_EQ(violations, 0);
    // Without any delivery, zero violations would prove nothing.
    EXPECT_GT(delivered, 0);
}
