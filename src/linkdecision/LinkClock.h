// Time and deferred work for the link decision.
//
// The decision reads the time, posts work and runs its timer only through
// this object, so that tests can drive it with a clock of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "Poller/EventPoller.h"

namespace ZVN {

class LinkClock {
public:
    using Ptr = std::shared_ptr<LinkClock>;
    // Returns the delay until its next run in ms; 0 ends it.
    using DelayTask = std::function<uint64_t()>;

    virtual ~LinkClock() = default;
    // Milliseconds of a steady clock.
    virtual int64_t nowMs() = 0;
    // Runs the task later, never inline.
    virtual void post(std::function<void()> task) = 0;
    virtual void delay(uint64_t ms, DelayTask task) = 0;
};

// The steady clock and a poller.
class PollerLinkClock : public LinkClock {
public:
    explicit PollerLinkClock(toolkit::EventPoller::Ptr poller) : m_poller(std::move(poller)) {}
    int64_t nowMs() override;
    void post(std::function<void()> task) override;
    void delay(uint64_t ms, DelayTask task) override;
    const toolkit::EventPoller::Ptr &getPoller() const { return m_poller; }

private:
    toolkit::EventPoller::Ptr m_poller;
};

} // namespace ZVN
