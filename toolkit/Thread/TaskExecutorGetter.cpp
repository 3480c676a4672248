/*
 * Builds a set of event pollers and hands them out to callers. Shared ones are chosen by a load
 * estimate, made of a periodic sample plus a charge for each hand-out since, and exclusive ones
 * are fetched by index. The estimate and the search cursor are relaxed atomics, so concurrent
 * callers take no lock here and may act on slightly old numbers. Pollers must all be added before
 * callers start picking, because the containers themselves are not guarded.
 */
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

void TaskExecutorGetterImp::sampleLoads() {
    uint64_t now = getCurrentMillisecond();
    uint64_t last = m_sampled_at.load(std::memory_order_relaxed);
    // Zero means no sample was taken yet, which is why a clock reading of 0 is stored as 1.
    if (last && now - last < kLoadSampleMs) {
        return;
    }
    // One caller takes the sample; the others go on with the previous one.
    if (!m_sampled_at.compare_exchange_strong(last, now ? now : 1, std::memory_order_relaxed)) {
        return;
    }
    for (size_t i = 0; i < m_threads.size(); ++i) {
        m_shares[i].sampled.store(m_threads[i]->load(), std::memory_order_relaxed);
        m_shares[i].handed.store(0, std::memory_order_relaxed);
    }
}

TaskExecutor::Ptr TaskExecutorGetterImp::getExecutor() {
    auto size = m_threads.size();
    if (size == 0) {
        return nullptr;
    }
    sampleLoads();
    // With samples of 20 and 35, two hand-outs raise the first executor to 40, so the third caller
    // gets the second one.
    auto share = [this](size_t i) {
        return m_shares[i].sampled.load(std::memory_order_relaxed) +
               kHandOutWeight * m_shares[i].handed.load(std::memory_order_relaxed);
    };
    auto pos = m_thread_pos.load(std::memory_order_relaxed);
    if (pos >= size) {
        pos = 0;
    }
    size_t best = pos;
    auto min_load = share(pos);
    // The scan starts at the cursor and wraps round, and ties keep the earlier candidate. The
    // cursor moves before the idle check, so when the starting executor is idle it is chosen and
    // the next caller begins one further on.
    for (size_t i = 0; i < size; ++i) {
        if (++pos >= size) {
            pos = 0;
        }
        auto load = share(pos);
        if (min_load > load) {
            best = pos;
            min_load = load;
        }
        if (min_load == 0) {
            break;
        }
    }
    m_thread_pos.store(pos, std::memory_order_relaxed);
    m_shares[best].handed.fetch_add(1, std::memory_order_relaxed);
    return m_threads[best];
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
    // At least one shared poller is kept: size 4 with 1 exclusive makes 4 pollers, the last
    // exclusive, while size 4 with 4 exclusive makes 5.
    size_t count = excl < n ? n : excl + 1;
    for (size_t i = 0; i < count; ++i) {
        bool is_exclusive = i >= count - excl;
        auto full_name = name + " " + (is_exclusive ? "excls " : "") + std::to_string(i);
        auto poller = std::make_shared<EventPoller>(full_name);
        poller->runLoop(false, register_thread);
        // Posted to the poller because the priority call acts on the thread that runs it.
        poller->async([priority, full_name]() {
            setThreadPriority(priority);
            setThreadName(full_name.c_str());
        });
        // Only shared pollers get a share entry, which keeps m_shares and m_threads aligned by
        // index.
        if (!is_exclusive) {
            m_shares.emplace_back();
        }
        (is_exclusive ? m_exclusive_threads : m_threads).push_back(std::move(poller));
    }
    return count;
}

} // namespace toolkit
