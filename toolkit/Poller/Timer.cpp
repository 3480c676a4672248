/*
 * Repeats a callback on an event poller: the delayed task returns its period to run again or 0 to
 * end, and destruction cancels it if it still exists.
 */
#include "Poller/Timer.h"

#include "Poller/EventPollerPool.h"
#include "Util/SpdLogStream.h"

namespace toolkit {

Timer::Timer(float second, const std::function<bool()> &cb, const EventPoller::Ptr &poller)
    : m_poller(poller) {
    if (!m_poller) {
        m_poller = EventPollerPool::Instance().getPoller();
    }
    auto period_ms = static_cast<uint64_t>(second * 1000.0f);
    m_tag = m_poller->doDelayTask(period_ms, [cb, period_ms]() -> uint64_t {
        try {
            return cb() ? period_ms : 0;
        } catch (std::exception &ex) {
            ErrorL << "Exception occurred when do timer task: " << ex.what();
            // If the exception escaped, flushDelayTask would keep a next delay of 0 and drop the
            // task.
            return period_ms;
        }
    });
}

Timer::~Timer() {
    if (auto tag = m_tag.lock()) {
        tag->cancel();
    }
}

} // namespace toolkit
