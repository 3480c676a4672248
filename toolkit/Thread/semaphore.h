// Counting semaphore, used to wait for a loop thread. post and wait may be
// called from any threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace toolkit {

class semaphore {
public:
    semaphore() = default;
    semaphore(const semaphore &) = delete;
    semaphore &operator=(const semaphore &) = delete;

    // Adds n to the count; wakes one waiter for n = 1, all waiters otherwise.
    void post(size_t n = 1) {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_count += n;
        if (n == 1) {
            m_condition.notify_one();
        } else {
            m_condition.notify_all();
        }
    }

    // Waits until the count is positive, then takes one.
    void wait() {
        std::unique_lock<std::recursive_mutex> lock(m_mutex);
        m_condition.wait(lock, [this] { return m_count > 0; });
        --m_count;
    }

private:
    uint64_t m_count = 0;
    std::recursive_mutex m_mutex;
    std::condition_variable_any m_condition;
};

} // namespace toolkit
