// A named repeating task whose step may finish asynchronously: the step gets
// a completion callback and calls it, from any thread, saying whether to go
// on and after how many milliseconds. Runs on one work poller.
//
// Each start opens a new generation; runs and completions of an older one
// are ignored, and each completion acts once, so a cancel and start while a
// step is outstanding, or a completion called twice, never forks a second
// chain of runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Poller/EventPoller.h"
#include "Thread/WorkThreadPool.h"

namespace toolkit {

class AsyncLoopTask : public std::enable_shared_from_this<AsyncLoopTask> {
public:
    using Ptr = std::shared_ptr<AsyncLoopTask>;
    // done(continue, delay_ms): must be called once per run.
    using DoneCallback = std::function<void(bool continue_loop, uint64_t delay_ms)>;
    using TaskFunc = std::function<void(DoneCallback done)>;

    // Not started. A null pool means the process-wide work pool.
    static Ptr Create(const std::string &name, TaskFunc step,
                      const std::shared_ptr<WorkThreadPool> &pool = nullptr);
    // Releases its handles without cancelling: pending runs find it gone.
    ~AsyncLoopTask() = default;

    // Any thread.
    void start();
    void cancel();
    bool isRunning() const;

private:
    AsyncLoopTask(std::string name, TaskFunc step, std::shared_ptr<WorkThreadPool> pool);

    bool isCurrent(uint64_t generation) const;
    void scheduleNext(uint64_t generation);
    void runOnce(uint64_t generation);
    void onDone(uint64_t generation, bool continue_loop, uint64_t delay_ms);
    // Ends the given generation; false when it already ended.
    bool stop(uint64_t generation);

    std::string m_name;
    TaskFunc m_step;
    std::shared_ptr<WorkThreadPool> m_pool;
    EventPoller::Ptr m_poller;

    std::mutex m_mtx; // guards the handles and the state transitions
    EventPoller::DelayTask::Ptr m_delay_handle;
    Task::Ptr m_immediate_handle;
    std::atomic<uint64_t> m_generation{0};
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_started{false};
};

} // namespace toolkit
