#include "Thread/TaskExecutorGetter.h"

#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "Poller/EventPoller.h"
#include "Util/util.h"

namespace toolkit {

namespace {

// Best effort: lowering a nice value needs privileges; EPERM is ignored.
void setThreadPriority(int level) {
    static const int kNice[] = {10, 5, 0, -5, -10};
    if (level < 0 || level > 4 || level == 2) {
        return;
    }
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kNice[level]);
}

} // namespace

TaskExecutor::Ptr TaskExecutorGetterImp::getExecutor() {
    auto size = m_threads.size();
    if (size == 0) {
        return nullptr;
    }
    auto pos = m_thread_pos.load(std::memory_order_relaxed);
    if (pos >= size) {
        pos = 0;
    }
    auto executor_min_load = m_threads[pos];
    auto min_load = executor_min_load->load();
    for (size_t i = 0; i < size; ++i) {
        if (++pos >= size) {
            pos = 0;
        }
        auto &th = m_threads[pos];
        auto load = th->load();
        if (min_load > load) {
            executor_min_load = th;
            min_load = load;
        }
        if (min_load == 0) {
            break;
        }
    }
    m_thread_pos.store(pos, std::memory_order_relaxed);
    return executor_min_load;
}

TaskExecutor::Ptr TaskExecutorGetterImp::getExclusiveExecutor(int index) {
    if (index < 0 || static_cast<size_t>(index) >= m_exclusive_threads.size()) {
        return nullptr;
    }
    return m_exclusive_threads[index];
}

size_t TaskExecutorGetterImp::getExecutorSize() const {
    return m_threads.size();
}

void TaskExecutorGetterImp::for_each(const std::function<void(const TaskExecutor::Ptr &)> &cb) {
    for (auto &th : m_threads) {
        cb(th);
    }
}

size_t TaskExecutorGetterImp::addPoller(const std::string &name, size_t size, int exclusive, int priority,
                                        bool register_thread) {
    size_t processors = std::thread::hardware_concurrency();
    if (processors == 0) {
        processors = 1;
    }
    size_t n = size ? size : processors;
    size_t excl = exclusive > 0 ? static_cast<size_t>(exclusive) : 0;
    size_t count = excl < n ? n : excl + 1;
    for (size_t i = 0; i < count; ++i) {
        bool is_exclusive = i >= count - excl;
        auto full_name = name + " " + (is_exclusive ? "excls " : "") + std::to_string(i);
        auto poller = std::make_shared<EventPoller>(full_name);
        poller->runLoop(false, register_thread);
        poller->async([priority, full_name]() {
            setThreadPriority(priority);
            setThreadName(full_name.c_str());
        });
        (is_exclusive ? m_exclusive_threads : m_threads).push_back(std::move(poller));
    }
    return count;
}

} // namespace toolkit
