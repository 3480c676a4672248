#include "Thread/TaskExecutor.h"

#include "Thread/semaphore.h"
#include "Util/onceToken.h"

namespace toolkit {

Task::Ptr TaskExecutorInterface::async_first(TaskIn task, bool may_sync) {
    return async(std::move(task), may_sync);
}

void TaskExecutorInterface::sync(const TaskIn &task) {
    semaphore sem;
    auto ret = async([&]() {
        // Posted also when the task throws, so the caller never hangs.
        onceToken token(nullptr, [&]() { sem.post(); });
        task();
    });
    if (ret && *ret) {
        sem.wait();
    }
}

TaskExecutor::TaskExecutor(uint64_t max_size, uint64_t max_usec) : ThreadLoadCounter(max_size, max_usec) {}

} // namespace toolkit
