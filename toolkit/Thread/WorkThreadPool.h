// The process-wide work pollers: one per processor at normal priority, for
// repeating tasks and blocking jobs. Not registered as current pollers.
#pragma once

#include <memory>

#include "Poller/EventPoller.h"
#include "Thread/TaskExecutorGetter.h"

namespace toolkit {

class WorkThreadPool : public std::enable_shared_from_this<WorkThreadPool>, public TaskExecutorGetterImp {
public:
    using Ptr = std::shared_ptr<WorkThreadPool>;

    // Any thread: created with its threads on first use, never destroyed.
    static WorkThreadPool &Instance();

    // The least loaded work poller.
    EventPoller::Ptr getPoller();

private:
    WorkThreadPool();
};

} // namespace toolkit
