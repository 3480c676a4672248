// One replaceable callback that other threads call. Replacing it never waits;
// clearAndWait() also waits until no other thread is still inside the old one,
// so that after it returns the callback's owner may go away. A thread that
// clears from inside the callback is not waited for (it would wait on itself).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ZVN {

template <class Signature> class CallbackSlot;

template <class R, class... Args> class CallbackSlot<R(Args...)> {
public:
    using Callback = std::function<R(Args...)>;

    void set(Callback callback) {
        std::shared_ptr<const Callback> next;
        if (callback) {
            next = std::make_shared<const Callback>(std::move(callback));
        }
        std::shared_ptr<const Callback> old;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            old = std::exchange(m_callback, std::move(next));
        }
        // The old callback ends here, outside the lock, or with the last call.
    }

    void clearAndWait() {
        std::shared_ptr<const Callback> old;
        std::unique_lock<std::mutex> lock(m_mutex);
        old = std::move(m_callback);
        m_callback.reset();
        const auto self = std::this_thread::get_id();
        m_idle.wait(lock, [&] {
            return std::all_of(m_callers.begin(), m_callers.end(), [&](auto id) { return id == self; });
        });
        lock.unlock();
    }

    bool empty() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return !m_callback;
    }

    // A call in progress: holds the callback current when it was made and
    // counts as a delivery until it ends. Empty when there was no callback.
    class Call {
    public:
        Call(Call &&other) noexcept
            : m_slot(std::exchange(other.m_slot, nullptr)), m_callback(std::move(other.m_callback)) {}
        Call(const Call &) = delete;
        Call &operator=(const Call &) = delete;
        Call &operator=(Call &&) = delete;
        ~Call() {
            if (m_slot) {
                m_slot->leave();
            }
        }
        explicit operator bool() const { return static_cast<bool>(m_callback); }
        template <class... CallArgs> R operator()(CallArgs &&...args) const {
            return (*m_callback)(std::forward<CallArgs>(args)...);
        }

    private:
        friend class CallbackSlot;
        Call(CallbackSlot *slot, std::shared_ptr<const Callback> callback)
            : m_slot(slot), m_callback(std::move(callback)) {}
        CallbackSlot *m_slot;
        std::shared_ptr<const Callback> m_callback;
    };

    // Enters a call of the current callback (see Call).
    Call enter() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_callback) {
            return Call(nullptr, nullptr);
        }
        m_callers.push_back(std::this_thread::get_id());
        return Call(this, m_callback);
    }

    // Calls the current callback; false when there is none. What the
    // callback throws goes to the caller.
    template <class... CallArgs> bool invoke(CallArgs &&...args) {
        auto call = enter();
        if (!call) {
            return false;
        }
        call(std::forward<CallArgs>(args)...);
        return true;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_idle;
    std::shared_ptr<const Callback> m_callback;
    std::vector<std::thread::id> m_callers; // threads inside the callback now

    void leave() {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = std::find(m_callers.begin(), m_callers.end(), std::this_thread::get_id());
        if (it != m_callers.end()) {
            m_callers.erase(it);
        }
        m_idle.notify_all();
    }
};

} // namespace ZVN
