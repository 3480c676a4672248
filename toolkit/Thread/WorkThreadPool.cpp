#include "Thread/WorkThreadPool.h"

namespace toolkit {

WorkThreadPool &WorkThreadPool::Instance() {
    // Deliberately never destroyed: no static destructor may race the loops.
    static auto *s_instance = new std::shared_ptr<WorkThreadPool>(new WorkThreadPool());
    return **s_instance;
}

WorkThreadPool::WorkThreadPool() {
    addPoller("work poller", 0, 0, 2, false);
}

EventPoller::Ptr WorkThreadPool::getPoller() {
    return std::static_pointer_cast<EventPoller>(getExecutor());
}

} // namespace toolkit
