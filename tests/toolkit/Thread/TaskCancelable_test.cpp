/*
 * Checks when a cancelable task gives up its callable, using a weak pointer to a sentinel that the
 * callable owns: at once when cancelled while idle, but only after the run returns when cancelled
 * from inside it.
 */
#include <gtest/gtest.h>

#include <memory>

#include "Thread/TaskCancelable.h"

using namespace toolkit;

TEST(TaskCancelable, CancelledTaskReturnsNothingAndDropsCallable) {
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> alive = sentinel;
    auto task = std::make_shared<TaskCancelableImp<uint64_t()>>([sentinel]() -> uint64_t { return 7; });
    // From here the callable holds the last strong reference, so alive expires exactly when the
    // callable is destroyed.
    sentinel.reset();
    EXPECT_TRUE(*task);
    EXPECT_EQ((*task)(), 7u);
    EXPECT_FALSE(alive.expired());
    task->cancel();
    EXPECT_TRUE(alive.expired());
    EXPECT_FALSE(*task);
    EXPECT_EQ((*task)(), 0u);
    task->cancel(); // twice is harmless

    TaskCancelableImp<void()> empty{std::function<void()>()};
    EXPECT_FALSE(empty);
    empty(); // does nothing
}

TEST(TaskCancelable, CancelDuringRunFinishesRunThenDropsCallable) {
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> alive = sentinel;
    std::shared_ptr<TaskCancelableImp<uint64_t()>> task;
    bool alive_after_cancel = false;
    // task is captured by reference because it is still null here; the sentinel is captured by
    // value so that the callable owns it.
    task = std::make_shared<TaskCancelableImp<uint64_t()>>([&, sentinel]() -> uint64_t {
        task->cancel();
        alive_after_cancel = !alive.expired() && *sentinel == 0;
        return 5;
    });
    sentinel.reset();
    EXPECT_EQ((*task)(), 5u) << "the run in progress finishes";
    EXPECT_TRUE(alive_after_cancel);
    EXPECT_TRUE(alive.expired()) << "dropped once the run returned";
    EXPECT_EQ((*task)(), 0u);
}
