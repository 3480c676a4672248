/*
 * Builds one process-wide set of event pollers on first use and hands them out: by default the
 * caller's own poller, otherwise one picked by getExecutor, or an exclusive one by index.
 */
#include "Poller/EventPollerPool.h"

#include <atomic>

#include "Util/SpdLogStream.h"

namespace toolkit {

namespace {
std::atomic<bool> s_enable_cpu_affinity{true};
}

EventPollerPool &EventPollerPool::Instance() {
    // Deliberately never destroyed: no static destructor may race the loops.
    static auto *s_instance = new std::shared_ptr<EventPollerPool>(new EventPollerPool());
    return **s_instance;
}

EventPollerPool::EventPollerPool() {
    size_t size = kPoolSize;
    // At least one poller must stay non-exclusive: a size of 2 with 2 exclusive pollers would be
    // raised to 3.
    if (static_cast<size_t>(kExclusiveSize) >= size) {
        WarnL << "Not valid thread num config, exclusive num must be less than pool size";
        size = kExclusiveSize + 1;
    }
    auto count = addPoller("event poller", size, kExclusiveSize, 4, true);
    InfoL << "EventPoller created size: " << count;
}

EventPoller::Ptr EventPollerPool::getPoller(bool prefer_current_thread) {
    if (prefer_current_thread) {
        // Null on a thread that runs no loop registered with ref_self; such callers fall through
        // to getExecutor.
        if (auto poller = EventPoller::getCurrentPoller()) {
            return poller;
        }
    }
    return std::static_pointer_cast<EventPoller>(getExecutor());
}

EventPoller::Ptr EventPollerPool::getFirstExclusivePoller() {
    return std::static_pointer_cast<EventPoller>(getExclusiveExecutor(0));
}

EventPoller::Ptr EventPollerPool::getSecondExclusivePoller() {
    return std::static_pointer_cast<EventPoller>(getExclusiveExecutor(1));
}

void EventPollerPool::enableCpuAffinity(bool enable) {
    s_enable_cpu_affinity = enable;
}

} // namespace toolkit
