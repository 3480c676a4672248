// The busy share of one loop thread over a sliding window of sleep and run
// periods. The loop calls onSleep just before it waits and onWakeUp just
// after; pools read `load` from other threads.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

namespace toolkit {

class ThreadLoadCounter {
public:
    // At most max_size samples and about max_usec microseconds are counted.
    ThreadLoadCounter(uint64_t max_size, uint64_t max_usec);
    ~ThreadLoadCounter() = default;

    void onSleep();
    void onWakeUp();
    // Busy share in whole percent, 0 to 100; the state in progress counts.
    int load();

private:
    struct TimeRecord {
        bool sleep;
        uint64_t time;
    };
    void addSample_l(bool sleep, uint64_t time);

    bool m_sleeping = true;
    uint64_t m_last_sleep_time;
    uint64_t m_last_wake_time;
    uint64_t m_max_size;
    uint64_t m_max_usec;
    std::mutex m_mtx;
    std::deque<TimeRecord> m_time_list;
};

} // namespace toolkit
