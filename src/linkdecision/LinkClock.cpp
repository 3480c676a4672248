/*
 * Reads the toolkit's steady time and hands tasks and timers to one poller.
 */
#include "linkdecision/LinkClock.h"

#include "Util/util.h"

namespace ZVN {

int64_t PollerLinkClock::nowMs() {
    return static_cast<int64_t>(toolkit::getCurrentMillisecond());
}

void PollerLinkClock::post(std::function<void()> task) {
    // With false the task is queued even on the poller's own thread.
    m_poller->async(std::move(task), false);
}

void PollerLinkClock::delay(uint64_t ms, DelayTask task) {
    m_poller->doDelayTask(ms, std::move(task));
}

} // namespace ZVN
