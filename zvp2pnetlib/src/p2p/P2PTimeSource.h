// Where the P2P objects read the steady clock and arm their delayed tasks.
// By default that is the object's event poller and toolkit's steady clock;
// tests put a timeline of their own in its place to step through back-off
// and retransmission schedules without waiting.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "Poller/EventPoller.h"

namespace p2sp {

class P2PTimeSource {
public:
    using Ptr = std::shared_ptr<P2PTimeSource>;
    using DelayTask = toolkit::EventPoller::DelayTask;

    virtual ~P2PTimeSource() = default;
    // Steady-clock milliseconds.
    virtual uint64_t now() = 0;
    // As EventPoller::doDelayTask: the task's result is its next delay, 0
    // ends it.
    virtual DelayTask::Ptr doDelayTask(uint64_t delay_ms, std::function<uint64_t()> task) = 0;
};

// now() and doDelayTask() of a poller: what every object uses unless told
// otherwise. A null poller yields a null pointer.
P2PTimeSource::Ptr pollerTimeSource(const toolkit::EventPoller::Ptr &poller);

} // namespace p2sp
