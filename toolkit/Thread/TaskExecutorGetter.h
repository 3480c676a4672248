// Sets of executors from which callers pick one: the least loaded shared
// executor, or a fixed exclusive one by index.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Thread/TaskExecutor.h"

namespace toolkit {

class TaskExecutorGetter {
public:
    using Ptr = std::shared_ptr<TaskExecutorGetter>;
    virtual ~TaskExecutorGetter() = default;
    // Any thread: the least loaded shared executor.
    virtual TaskExecutor::Ptr getExecutor() = 0;
    // Any thread: the exclusive executor at index, or null.
    virtual TaskExecutor::Ptr getExclusiveExecutor(int index) = 0;
    virtual size_t getExecutorSize() const = 0;
};

class TaskExecutorGetterImp : public TaskExecutorGetter {
public:
    TaskExecutor::Ptr getExecutor() override;
    TaskExecutor::Ptr getExclusiveExecutor(int index) override;
    size_t getExecutorSize() const override;
    // Visits the shared executors in order; the exclusive ones are not visited.
    void for_each(const std::function<void(const TaskExecutor::Ptr &)> &cb);

protected:
    // Creates and starts the pollers: size 0 means one per processor; the
    // last `exclusive` of them are exclusive. priority is a level 0 (lowest)
    // to 4 (highest), 2 leaving the thread's priority alone. Returns their number.
    size_t addPoller(const std::string &name, size_t size, int exclusive, int priority, bool register_thread);

private:
    // A load measure lags by up to its window and swings widely between
    // samples, so the loads are sampled at most every kLoadSampleMs and each
    // hand-out since then counts kHandOutWeight points (percent) on top of the
    // executor's sample: a burst of callers is spread instead of landing on
    // the one executor that looked least loaded.
    static constexpr uint64_t kLoadSampleMs = 100;
    static constexpr int kHandOutWeight = 10;
    struct Share {
        std::atomic<int> sampled{0};
        std::atomic<int> handed{0};
    };
    void sampleLoads();

    std::atomic<uint64_t> m_thread_pos{0};
    std::atomic<uint64_t> m_sampled_at{0};
    // One per shared executor, in the same order; never moved.
    std::deque<Share> m_shares;
    // Filled during construction only, read-only afterwards.
    std::vector<TaskExecutor::Ptr> m_threads;
    std::vector<TaskExecutor::Ptr> m_exclusive_threads;
};

} // namespace toolkit
