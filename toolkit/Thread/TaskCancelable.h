// The cancellable wrapper in which every posted and delayed task travels.
//
// The queue (or the delayed-task table) and the caller share one wrapper: the
// caller's handle. Dropping the handle does not cancel; `cancel` does, and a
// cancelled task stays queued and does nothing when its turn comes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "Util/noncopyable.h"

namespace toolkit {

class TaskCancelable : public noncopyable {
public:
    TaskCancelable() = default;
    virtual ~TaskCancelable() = default;
    // Safe to call from any thread, any number of times. A run already in
    // progress finishes; later runs do nothing.
    virtual void cancel() = 0;
};

template <class R, class... ArgTypes> class TaskCancelableImp;

template <class R, class... ArgTypes> class TaskCancelableImp<R(ArgTypes...)> : public TaskCancelable {
public:
    using Ptr = std::shared_ptr<TaskCancelableImp>;
    using func_type = std::function<R(ArgTypes...)>;

    template <typename FUNC>
    explicit TaskCancelableImp(FUNC &&task) : m_task(std::forward<FUNC>(task)), m_has_task(bool(m_task)) {}
    ~TaskCancelableImp() override = default;

    // Drops the callable as soon as no running invocation holds it: at once
    // when none runs, else when the last one returns.
    void cancel() override {
        auto state = m_state.fetch_or(kCancelled, std::memory_order_acq_rel);
        if (!(state & kCancelled) && (state >> kRunShift) == 0) {
            dropTask();
        }
    }

    // True while the task has not been cancelled and holds a callable.
    explicit operator bool() const {
        return m_has_task && !(m_state.load(std::memory_order_acquire) & kCancelled);
    }

    // Calls the callable unless cancelled; a cancelled or empty task returns
    // nothing (void) or 0.
    R operator()(ArgTypes... args) {
        auto state = m_state.fetch_add(kRunOne, std::memory_order_acq_rel);
        RunGuard guard{this};
        if ((state & kCancelled) || !m_has_task) {
            return defaultValue<R>();
        }
        return m_task(std::forward<ArgTypes>(args)...);
    }

private:
    // m_state: bit 0 = cancelled, the bits above = invocations running.
    static constexpr uint32_t kCancelled = 1;
    static constexpr uint32_t kRunShift = 1;
    static constexpr uint32_t kRunOne = 1u << kRunShift;

    struct RunGuard {
        TaskCancelableImp *self;
        ~RunGuard() {
            if (self->m_state.fetch_sub(kRunOne, std::memory_order_acq_rel) - kRunOne == kCancelled) {
                self->dropTask();
            }
        }
    };

    // Runs once, when cancelled and no invocation runs (none can start
    // calling the callable after the cancelled bit is set).
    void dropTask() {
        if (!m_dropped.exchange(true, std::memory_order_acq_rel)) {
            func_type dropped;
            dropped.swap(m_task);
        }
    }

    template <typename T> static std::enable_if_t<std::is_void_v<T>, void> defaultValue() {}
    template <typename T> static std::enable_if_t<std::is_integral_v<T>, T> defaultValue() { return 0; }
    template <typename T> static std::enable_if_t<std::is_pointer_v<T>, T> defaultValue() { return nullptr; }

    func_type m_task;
    const bool m_has_task;
    std::atomic<uint32_t> m_state{0};
    std::atomic<bool> m_dropped{false};
};

using TaskIn = std::function<void()>;
using Task = TaskCancelableImp<void()>;
using DelayTask = TaskCancelableImp<uint64_t()>;

} // namespace toolkit
