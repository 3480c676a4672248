// The cancellable wrapper in which every posted and delayed task travels.
//
// The queue (or the delayed-task table) and the caller share one wrapper: the
// caller's handle. Dropping the handle does not cancel; `cancel` does, and a
// cancelled task stays queued and does nothing when its turn comes.
#pragma once

#include <atomic>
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
    explicit TaskCancelableImp(FUNC &&task)
        : m_strongTask(std::make_shared<func_type>(std::forward<FUNC>(task))) {
        m_weakTask = m_strongTask.load(std::memory_order_relaxed);
    }
    ~TaskCancelableImp() override = default;

    // Drops the strong reference: the callable goes as soon as no running
    // invocation holds it.
    void cancel() override { m_strongTask.store(nullptr, std::memory_order_release); }

    // True while the task has not been cancelled and holds a callable.
    explicit operator bool() const {
        auto strong = m_strongTask.load(std::memory_order_acquire);
        return strong && *strong;
    }

    R operator()(ArgTypes... args) const {
        auto strong = m_weakTask.lock();
        if (strong && *strong) {
            return (*strong)(std::forward<ArgTypes>(args)...);
        }
        return defaultValue<R>();
    }

private:
    template <typename T> static std::enable_if_t<std::is_void_v<T>, void> defaultValue() {}
    template <typename T> static std::enable_if_t<std::is_integral_v<T>, T> defaultValue() { return 0; }
    template <typename T> static std::enable_if_t<std::is_pointer_v<T>, T> defaultValue() { return nullptr; }

    // Fixed at construction and only read afterwards.
    std::weak_ptr<func_type> m_weakTask;
    // Written by `cancel` from any thread.
    std::atomic<std::shared_ptr<func_type>> m_strongTask;
};

using TaskIn = std::function<void()>;
using Task = TaskCancelableImp<void()>;
using DelayTask = TaskCancelableImp<uint64_t()>;

} // namespace toolkit
