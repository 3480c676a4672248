/*
 * Runs a user step again and again on one poller, where each step reports through a callback
 * whether and when to go on. Control passes from start to scheduleNext, runOnce, the step and
 * onDone, which leads back to scheduleNext directly or after a delay. Each stage carries the
 * generation it belongs to and gives up once that generation has ended. State changes and the
 * stored handles are guarded by m_mtx, while the checks between stages read atomics without it.
 */
#include "Thread/AsyncLoopTask.h"

#include "Util/SpdLogStream.h"

namespace toolkit {

#define LOOP_TAG "[AsyncLoopTask][" << m_name

AsyncLoopTask::Ptr AsyncLoopTask::Create(const std::string &name, TaskFunc step,
                                         const std::shared_ptr<WorkThreadPool> &pool) {
    auto use_pool = pool;
    if (!use_pool) {
        // The process-wide pool outlives everything; refer to it unowned.
        use_pool =
            std::shared_ptr<WorkThreadPool>(std::shared_ptr<WorkThreadPool>(), &WorkThreadPool::Instance());
    }
    return Ptr(new AsyncLoopTask(name, std::move(step), std::move(use_pool)));
}

AsyncLoopTask::AsyncLoopTask(std::string name, TaskFunc step, std::shared_ptr<WorkThreadPool> pool)
    : m_name(std::move(name)), m_step(std::move(step)), m_pool(std::move(pool)) {
    // The poller is picked once, so every run of this task, restarts included, is posted to the
    // same one.
    m_poller = m_pool->getPoller();
}

bool AsyncLoopTask::isRunning() const {
    return m_started && !m_cancelled;
}

// A restart raises the number: once a cancel and a second start have moved it from 1 to 2, a late
// completion holding 1 fails the comparison here.
bool AsyncLoopTask::isCurrent(uint64_t generation) const {
    return !m_cancelled.load() && m_generation.load() == generation;
}

void AsyncLoopTask::start() {
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lck(m_mtx);
        if (m_started) {
            WarnL << LOOP_TAG << "] already started, ignored.";
            return;
        }
        m_started = true;
        m_cancelled = false;
        generation = ++m_generation;
    }
    InfoL << LOOP_TAG << "] started on poller " << m_poller.get();
    // The first queued call owns the task, so it survives until then even if the caller drops its
    // pointer. Later stages hold only weak references.
    auto self = shared_from_this();
    m_poller->async([self, generation]() {
        if (self->isCurrent(generation)) {
            self->scheduleNext(generation);
        }
    });
}

bool AsyncLoopTask::stop(uint64_t generation) {
    EventPoller::DelayTask::Ptr delay_handle;
    Task::Ptr immediate_handle;
    {
        std::lock_guard<std::mutex> lck(m_mtx);
        // The generation is compared under the lock, so a caller holding an old number cannot end
        // a newer run, and of several callers only one gets true.
        if (!m_started || m_generation != generation) {
            return false;
        }
        m_cancelled = true;
        m_started = false;
        delay_handle = std::move(m_delay_handle);
        immediate_handle = std::move(m_immediate_handle);
    }
    // The handles were moved out under the lock and are cancelled after its release, since
    // cancelling can destroy the callable and whatever it captured.
    if (delay_handle) {
        delay_handle->cancel();
    }
    if (immediate_handle) {
        immediate_handle->cancel();
    }
    return true;
}

void AsyncLoopTask::cancel() {
    if (stop(m_generation.load())) {
        InfoL << LOOP_TAG << "] canceled";
    }
}

void AsyncLoopTask::scheduleNext(uint64_t generation) {
    if (!isCurrent(generation)) {
        return;
    }
    std::weak_ptr<AsyncLoopTask> weak_self = shared_from_this();
    m_poller->async([weak_self, generation]() {
        if (auto self = weak_self.lock()) {
            self->runOnce(generation);
        }
    });
}

void AsyncLoopTask::runOnce(uint64_t generation) {
    if (!isCurrent(generation)) {
        return;
    }
    DebugL << LOOP_TAG << "] executing task";
    if (!m_step) {
        WarnL << LOOP_TAG << "] executing task is nullptr";
        return;
    }
    std::weak_ptr<AsyncLoopTask> weak_self = shared_from_this();
    // Copies of the callback share this flag, so a second call is ignored whichever copy makes it.
    auto fired = std::make_shared<std::atomic<bool>>(false);
    DoneCallback done = [weak_self, generation, fired](bool continue_loop, uint64_t delay_ms) {
        auto self = weak_self.lock();
        if (!self) {
            return;
        }
        if (fired->exchange(true)) {
            WarnL << "[AsyncLoopTask][" << self->m_name << "] completion called again, ignored";
            return;
        }
        self->onDone(generation, continue_loop, delay_ms);
    };
    try {
        m_step(std::move(done));
    } catch (std::exception &ex) {
        WarnL << LOOP_TAG << "] exception: " << ex.what();
        // A throwing step ends the loop. If it passed its callback on before throwing, a later
        // completion finds the generation over.
        if (stop(generation)) {
            InfoL << LOOP_TAG << "] canceled";
        }
    } catch (...) {
        WarnL << LOOP_TAG << "] unknown exception";
        if (stop(generation)) {
            InfoL << LOOP_TAG << "] canceled";
        }
    }
}

void AsyncLoopTask::onDone(uint64_t generation, bool continue_loop, uint64_t delay_ms) {
    if (!isCurrent(generation)) {
        return;
    }
    DebugL << LOOP_TAG << "] done (continue=" << (continue_loop ? 1 : 0) << ", delayMs=" << delay_ms << ")";
    if (!continue_loop) {
        if (stop(generation)) {
            WarnL << LOOP_TAG << "] finished normally";
        }
        return;
    }
    std::weak_ptr<AsyncLoopTask> weak_self = shared_from_this();
    auto request = [weak_self, generation]() -> uint64_t {
        if (auto self = weak_self.lock()) {
            self->scheduleNext(generation);
        }
        return 0;
    };
    if (delay_ms) {
        auto handle = m_poller->doDelayTask(delay_ms, request);
        // Another thread may stop the task after the delay was queued but before its handle is
        // stored, and would then find nothing to cancel. Checking again under the lock that stop
        // takes closes that gap: either stop sees the handle, or this code cancels it.
        std::lock_guard<std::mutex> lck(m_mtx);
        if (isCurrent(generation)) {
            m_delay_handle = std::move(handle);
        } else {
            handle->cancel();
        }
    } else {
        // On the poller's own thread this runs the next step at once.
        auto handle = m_poller->async_first([request]() { request(); });
        if (!handle) {
            return; // ran at once: the next step has already started
        }
        std::lock_guard<std::mutex> lck(m_mtx);
        if (isCurrent(generation)) {
            m_immediate_handle = std::move(handle);
        } else {
            handle->cancel();
        }
    }
}

} // namespace toolkit
