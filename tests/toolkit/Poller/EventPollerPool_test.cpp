/*
 * Checks the shared event and work pools, task execution through sync(), and the load counter on
 * live threads. The pools are singletons, so the tests share threads and load, and none of them
 * may count on a fresh pool. Facts about a thread are read back from /proc or fetched by a task
 * that runs on the poller in question. Values that settle only once a thread has started or gone
 * idle are polled with waitFor instead of being checked once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "Poller/EventPollerPool.h"
#include "TestSupport.h"
#include "Thread/ThreadLoadCounter.h"
#include "Thread/WorkThreadPool.h"
#include "Util/util.h"

using namespace toolkit;
using testsupport::waitFor;

namespace {

// Kernel thread names of this process by thread id.
std::map<uint64_t, std::string> threadNames() {
    std::map<uint64_t, std::string> out;
    for (auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        auto comm = testsupport::readFile(entry.path().string() + "/comm");
        // The kernel ends a comm file with a newline, which would spoil comparisons with the
        // expected names.
        while (!comm.empty() && comm.back() == '\n') {
            comm.pop_back();
        }
        out[std::stoull(entry.path().filename().string())] = comm;
    }
    return out;
}

// Runs fn on the poller's thread and blocks the caller until the result is back. Capturing fn and
// the promise by reference works because get() returns only after set_value. fn must not throw:
// the promise would stay unset and the caller would go on waiting.
template <typename T> std::shared_ptr<EventPoller> onThread(const EventPoller::Ptr &poller, T &&fn) {
    std::promise<EventPoller::Ptr> got;
    poller->async([&] { got.set_value(fn()); });
    return got.get_future().get();
}

} // namespace

TEST(EventPollerPool, SixNamedEventThreadsAndOneWorkThreadPerProcessor) {
    auto &pool = EventPollerPool::Instance();
    auto &work = WorkThreadPool::Instance();
    std::vector<EventPoller::Ptr> event_pollers;
    pool.for_each([&](const TaskExecutor::Ptr &e) {
        event_pollers.push_back(std::static_pointer_cast<EventPoller>(e));
    });
    ASSERT_EQ(event_pollers.size(), 4u);
    // for_each visits the shared pollers only, so the exclusive ones are appended by hand to bring
    // the indexes in line with expected_full.
    event_pollers.push_back(pool.getFirstExclusivePoller());
    event_pollers.push_back(pool.getSecondExclusivePoller());
    std::vector<std::string> expected_full = {"event poller 0",       "event poller 1",
                                              "event poller 2",       "event poller 3",
                                              "event poller excls 4", "event poller excls 5"};
    for (size_t i = 0; i < event_pollers.size(); ++i) {
        auto &p = event_pollers[i];
        ASSERT_TRUE(p);
        EXPECT_EQ(p->getThreadName(), expected_full[i]);
        auto tid = p->getThreadId();
        // Names are given by a start task on each thread.
        EXPECT_TRUE(waitFor([&] { return threadNames()[tid] == expected_full[i].substr(0, 15); }))
            << expected_full[i] << " has kernel name " << threadNames()[tid];
        // Linux keeps 15 characters of a thread name, so "excls 4" and "excls 5" both read "event
        // poller ex" above. The toolkit's own lookup has to return the full name, which tells them
        // apart.
        EXPECT_TRUE(waitFor([&] { return toolkit::getThreadName(tid) == expected_full[i]; }));
    }
    // hardware_concurrency() may return 0 when the count is unknown; at least one work thread is
    // expected even then.
    auto processors = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(work.getExecutorSize(), processors);
    std::set<std::string> work_names;
    work.for_each([&](const TaskExecutor::Ptr &e) {
        auto p = std::static_pointer_cast<EventPoller>(e);
        auto tid = p->getThreadId();
        // No cut to 15 characters is needed here: "work poller " takes 12, which leaves room for a
        // three-digit index.
        EXPECT_TRUE(waitFor([&] { return threadNames()[tid] == p->getThreadName(); }));
        work_names.insert(threadNames()[tid]);
    });
    for (unsigned i = 0; i < processors; ++i) {
        EXPECT_TRUE(work_names.count("work poller " + std::to_string(i))) << i;
    }
    EXPECT_EQ(pool.getExclusiveExecutor(-1), nullptr);
    EXPECT_EQ(pool.getExclusiveExecutor(2), nullptr);
    EXPECT_EQ(work.getExclusiveExecutor(0), nullptr);
}

TEST(EventPollerPool, SharedGettersNeverHandOutExclusivePollers) {
    auto &pool = EventPollerPool::Instance();
    EXPECT_EQ(pool.getExecutorSize(), 4u);
    std::set<EventPoller *> shared;
    pool.for_each([&](const TaskExecutor::Ptr &e) { shared.insert(static_cast<EventPoller *>(e.get())); });
    auto first = pool.getFirstExclusivePoller();
    auto second = pool.getSecondExclusivePoller();
    EXPECT_NE(first, second);
    EXPECT_EQ(first, pool.getFirstExclusivePoller());
    std::set<EventPoller *> seen;
    // The getters may pick a different poller on each call, so a single draw would prove little.
    for (int i = 0; i < 200; ++i) {
        auto p = pool.getPoller(false);
        auto e = pool.getExecutor();
        EXPECT_TRUE(shared.count(p.get()));
        EXPECT_TRUE(shared.count(static_cast<EventPoller *>(e.get())));
        seen.insert(p.get());
    }
    EXPECT_FALSE(seen.count(first.get()));
    EXPECT_FALSE(seen.count(second.get()));
    // From a thread that is no poller, "prefer current" finds none.
    EXPECT_TRUE(shared.count(pool.getPoller(true).get()));
}

TEST(EventPollerPool, PreferCurrentThreadOnExclusiveAndWorkPollers) {
    auto &pool = EventPollerPool::Instance();
    auto first = pool.getFirstExclusivePoller();
    // The caller's own poller wins here although it is exclusive and thus outside the shared set.
    EXPECT_EQ(onThread(first, [&] { return pool.getPoller(true); }), first);
    auto other = onThread(first, [&] { return pool.getPoller(false); });
    EXPECT_NE(other, first);
    EXPECT_NE(other, pool.getSecondExclusivePoller());
    // Work pollers are not registered as current pollers.
    auto work = WorkThreadPool::Instance().getPoller();
    // With no current poller to prefer on a work thread, the call falls back to a shared event
    // poller.
    auto from_work = onThread(work, [&] { return pool.getPoller(true); });
    std::set<EventPoller *> shared;
    pool.for_each([&](const TaskExecutor::Ptr &e) { shared.insert(static_cast<EventPoller *>(e.get())); });
    EXPECT_TRUE(shared.count(from_work.get()));
    EXPECT_EQ(onThread(work, [] { return EventPoller::getCurrentPoller(); }), nullptr);
}

TEST(EventPollerPool, IdlePollersAreHandedOutInRotation) {
    auto &pool = EventPollerPool::Instance();
    // Idle pollers report 0; four calls in a row then give four pollers.
    EXPECT_TRUE(waitFor(
        [&] {
            // The set starts empty on each try, so size 4 means four calls in a row without a
            // repeat. A poller still busy from an earlier test can upset one round, hence the
            // retries for up to ten seconds.
            std::set<TaskExecutor *> got;
            for (int i = 0; i < 4; ++i) {
                got.insert(pool.getExecutor().get());
            }
            return got.size() == 4;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(50)));
}

TEST(EventPollerPool, EnableCpuAffinityIsAcceptedWithoutEffect) {
    EventPollerPool::enableCpuAffinity(true);
    EventPollerPool::enableCpuAffinity(false);
    EXPECT_EQ(EventPollerPool::Instance().getExecutorSize(), 4u);
}

TEST(TaskExecutorSync, WaitsOffThreadRunsInlineOnThreadAndSurvivesThrow) {
    auto poller = EventPollerPool::Instance().getPoller(false);
    std::thread::id ran_on;
    poller->sync([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_NE(ran_on, std::this_thread::get_id());
    // A default thread id stands for no thread; without this check a task that was never run would
    // pass the line above.
    EXPECT_NE(ran_on, std::thread::id());

    std::promise<std::pair<bool, bool>> inner;
    poller->async([&] {
        bool ran = false;
        // Were this queued instead of run inline, the loop would wait for itself and inner would
        // never be set.
        poller->sync([&] { ran = true; });
        // Ran before sync returned, with no wait on its own loop.
        inner.set_value({ran, true});
    });
    EXPECT_EQ(inner.get_future().get(), std::make_pair(true, true));

    // The exception must neither reach the caller, which would fail the test, nor keep sync from
    // being released, which would hang it.
    poller->sync([] { throw std::runtime_error("boom in sync"); });
    SUCCEED() << "sync returned after a throwing task";
}

TEST(ThreadLoadCounter, BusyReportsHundredIdleReportsZero) {
    ThreadLoadCounter idle(32, 50 * 1000);
    EXPECT_EQ(idle.load(), 0);
    ThreadLoadCounter busy(32, 50 * 1000);
    // The run opened here is not closed before the check, so load() has to count time still in
    // progress. After onSleep() the same holds for idle time, which pushes the busy run out of the
    // window.
    busy.onWakeUp();
    // The window is 50 ms: once the run in progress fills it, the load is 100.
    EXPECT_TRUE(waitFor([&] { return busy.load() == 100; }));
    busy.onSleep();
    EXPECT_TRUE(waitFor([&] { return busy.load() == 0; }));
}
