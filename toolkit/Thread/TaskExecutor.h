// The executor interface of every event loop, and its load-measuring base.
#pragma once

#include <functional>
#include <memory>

#include "Thread/TaskCancelable.h"
#include "Thread/ThreadLoadCounter.h"

namespace toolkit {

class TaskExecutorInterface {
public:
    TaskExecutorInterface() = default;
    virtual ~TaskExecutorInterface() = default;

    // Runs the task on the executor's thread. With may_sync and a caller
    // already on that thread the task runs before the call returns and the
    // handle is empty; otherwise it is queued at the tail and the handle can
    // cancel it. Safe to call from any thread.
    virtual Task::Ptr async(TaskIn task, bool may_sync = true) = 0;

    // The same, at the head of the queue.
    virtual Task::Ptr async_first(TaskIn task, bool may_sync = true);

    // Runs the task on the executor and returns once it has run (also when
    // it threw). On the executor's own thread it runs at once.
    void sync(const TaskIn &task);
};

class TaskExecutor : public ThreadLoadCounter, public TaskExecutorInterface {
public:
    using Ptr = std::shared_ptr<TaskExecutor>;

    // Load window: at most max_size samples over at most max_usec.
    TaskExecutor(uint64_t max_size = 32, uint64_t max_usec = 2 * 1000 * 1000);
    ~TaskExecutor() override = default;
};

} // namespace toolkit
