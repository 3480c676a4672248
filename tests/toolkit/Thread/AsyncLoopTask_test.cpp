#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "LogCapture.h"
#include "Poller/EventPoller.h"
#include "TestSupport.h"
#include "Thread/AsyncLoopTask.h"
#include "Thread/WorkThreadPool.h"

using namespace toolkit;
using testsupport::waitFor;

namespace {

// The work poller whose thread calls this, or null.
EventPoller::Ptr currentWorkPoller() {
    EventPoller::Ptr found;
    WorkThreadPool::Instance().for_each([&](const TaskExecutor::Ptr &e) {
        auto p = std::static_pointer_cast<EventPoller>(e);
        if (p->getThreadId() == static_cast<uint64_t>(::gettid())) {
            found = p;
        }
    });
    return found;
}

// A step that keeps each run's completion for the test to call.
struct StepRecorder {
    std::mutex mtx;
    std::vector<AsyncLoopTask::DoneCallback> dones;
    EventPoller::Ptr poller;

    AsyncLoopTask::TaskFunc step() {
        return [this](AsyncLoopTask::DoneCallback done) {
            std::lock_guard<std::mutex> lck(mtx);
            poller = currentWorkPoller();
            dones.push_back(std::move(done));
        };
    }
    size_t runs() {
        std::lock_guard<std::mutex> lck(mtx);
        return dones.size();
    }
    AsyncLoopTask::DoneCallback done(size_t i) {
        std::lock_guard<std::mutex> lck(mtx);
        return dones.at(i);
    }
    // Lets everything already queued on the task's poller run; a run that a
    // completion starts runs inline there, so it is done too.
    void settle() {
        EventPoller::Ptr p;
        {
            std::lock_guard<std::mutex> lck(mtx);
            p = poller;
        }
        p->sync([] {});
        p->sync([] {});
    }
};

} // namespace

TEST(AsyncLoopTask, RestartWhileCompletionOutstandingKeepsOneChain) {
    StepRecorder rec;
    auto task = AsyncLoopTask::Create("race", rec.step(), nullptr);
    task->start();
    ASSERT_TRUE(waitFor([&] { return rec.runs() == 1; }));
    task->cancel();
    task->start();
    ASSERT_TRUE(waitFor([&] { return rec.runs() == 2; }));
    EXPECT_TRUE(task->isRunning());

    // The first run's completion arrives late: it belongs to the chain that
    // was cancelled and must not start a second one.
    rec.done(0)(true, 0);
    rec.settle();
    EXPECT_EQ(rec.runs(), 2u);

    // The live chain goes on once per completion, however often it is called.
    rec.done(1)(true, 0);
    rec.settle();
    EXPECT_EQ(rec.runs(), 3u);
    rec.done(1)(true, 0);
    rec.done(1)(true, 5);
    rec.settle();
    EXPECT_EQ(rec.runs(), 3u);
    task->cancel();
}

TEST(AsyncLoopTask, LogsStartRunsAndFinishAndRestartsAfterFinish) {
    testsupport::LogCapture logs;
    std::atomic<int> runs{0};
    auto task = AsyncLoopTask::Create(
        "loop",
        [&](AsyncLoopTask::DoneCallback done) {
            int n = ++runs;
            done(n < 3, n < 3 ? 1 : 0);
        },
        nullptr);
    EXPECT_FALSE(task->isRunning());
    task->start();
    task->start();
    ASSERT_TRUE(logs.waitFor("warning", "[AsyncLoopTask][loop] finished normally"));
    EXPECT_EQ(runs, 3);
    EXPECT_FALSE(task->isRunning());
    EXPECT_TRUE(logs.contains("info", "[AsyncLoopTask][loop] started on poller 0x"));
    EXPECT_EQ(logs.count("warning", "[AsyncLoopTask][loop] already started, ignored."), 1u);
    EXPECT_EQ(logs.count("debug", "[AsyncLoopTask][loop] executing task"), 3u);
    EXPECT_EQ(logs.count("debug", "[AsyncLoopTask][loop] done (continue=1, delayMs=1)"), 2u);
    EXPECT_EQ(logs.count("debug", "[AsyncLoopTask][loop] done (continue=0, delayMs=0)"), 1u);

    runs = 0;
    task->start();
    ASSERT_TRUE(
        waitFor([&] { return logs.count("warning", "[AsyncLoopTask][loop] finished normally") == 2; }));
    EXPECT_EQ(runs, 3);
}

TEST(AsyncLoopTask, CancelDropsPendingDelayedRunAndLateCompletion) {
    testsupport::LogCapture logs;
    StepRecorder rec;
    auto task = AsyncLoopTask::Create("cancel", rec.step(), nullptr);
    task->cancel(); // never started: nothing happens
    EXPECT_FALSE(logs.contains("info", "[AsyncLoopTask][cancel] canceled"));
    task->start();
    ASSERT_TRUE(waitFor([&] { return rec.runs() == 1; }));
    rec.done(0)(true, 20);
    rec.settle(); // the delayed request is in the poller's table now
    task->cancel();
    EXPECT_TRUE(logs.contains("info", "[AsyncLoopTask][cancel] canceled"));
    EXPECT_FALSE(task->isRunning());
    // A marker due later than the pending run: once it has run, the pending
    // run's time has passed too.
    std::atomic<bool> marker{false};
    rec.poller->doDelayTask(40, [&]() -> uint64_t {
        marker = true;
        return 0;
    });
    ASSERT_TRUE(waitFor([&] { return marker.load(); }));
    rec.settle();
    EXPECT_EQ(rec.runs(), 1u);
}

TEST(AsyncLoopTask, ThrowingOrEmptyStepEndsTheLoop) {
    testsupport::LogCapture logs;
    auto thrower = AsyncLoopTask::Create(
        "thrower", [](AsyncLoopTask::DoneCallback) { throw std::runtime_error("boom in step"); }, nullptr);
    thrower->start();
    ASSERT_TRUE(logs.waitFor("info", "[AsyncLoopTask][thrower] canceled"));
    EXPECT_TRUE(logs.contains("warning", "[AsyncLoopTask][thrower] exception: boom in step"));
    EXPECT_FALSE(thrower->isRunning());

    auto odd = AsyncLoopTask::Create(
        "odd", [](AsyncLoopTask::DoneCallback) { throw 42; }, nullptr);
    odd->start();
    ASSERT_TRUE(logs.waitFor("info", "[AsyncLoopTask][odd] canceled"));
    EXPECT_TRUE(logs.contains("warning", "[AsyncLoopTask][odd] unknown exception"));

    auto empty = AsyncLoopTask::Create("empty", nullptr, nullptr);
    empty->start();
    ASSERT_TRUE(logs.waitFor("warning", "[AsyncLoopTask][empty] executing task is nullptr"));
    // Nothing pending, but still counted as running until cancelled.
    EXPECT_TRUE(empty->isRunning());
    empty->cancel();
}

TEST(AsyncLoopTask, DestroyedTaskIgnoresItsCompletion) {
    StepRecorder rec;
    auto task = AsyncLoopTask::Create("gone", rec.step(), nullptr);
    task->start();
    ASSERT_TRUE(waitFor([&] { return rec.runs() == 1; }));
    std::weak_ptr<AsyncLoopTask> weak = task;
    task.reset();
    rec.settle();
    EXPECT_TRUE(weak.expired());
    rec.done(0)(true, 0);
    rec.settle();
    EXPECT_EQ(rec.runs(), 1u);
}
