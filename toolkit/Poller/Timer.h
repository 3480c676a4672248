// Calls a function every N seconds on one event poller for as long as it
// returns true. Destroying the timer stops it.
#pragma once

#include <functional>
#include <memory>

#include "Poller/EventPoller.h"

namespace toolkit {

class Timer {
public:
    using Ptr = std::shared_ptr<Timer>;

    // The first call comes one period after construction. A null poller
    // means the calling thread's own event poller, or a shared one. An
    // exception out of cb is logged and the timer goes on.
    Timer(float second, const std::function<bool()> &cb, const EventPoller::Ptr &poller);
    ~Timer();

private:
    std::weak_ptr<EventPoller::DelayTask> m_tag;
    EventPoller::Ptr m_poller;
};

} // namespace toolkit
