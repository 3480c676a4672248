// The process-wide event pollers: four shared, two exclusive, at the highest
// thread priority, each registered as its thread's current poller.
#pragma once

#include <memory>

#include "Poller/EventPoller.h"
#include "Thread/TaskExecutorGetter.h"

namespace toolkit {

class EventPollerPool : public std::enable_shared_from_this<EventPollerPool>, public TaskExecutorGetterImp {
public:
    using Ptr = std::shared_ptr<EventPollerPool>;
    static constexpr size_t kPoolSize = 6;
    static constexpr int kExclusiveSize = 2;

    // Any thread: created with its threads on first use, never destroyed.
    static EventPollerPool &Instance();

    // The calling thread's own event poller when asked for and there is
    // one, else the least loaded shared poller. Never an exclusive poller
    // unless the caller runs on it.
    EventPoller::Ptr getPoller(bool prefer_current_thread = true);
    EventPoller::Ptr getFirstExclusivePoller();
    EventPoller::Ptr getSecondExclusivePoller();

    // Records the wish to bind poller threads to processors; threads are
    // never bound on this platform.
    static void enableCpuAffinity(bool enable);

private:
    EventPollerPool();
};

} // namespace toolkit
