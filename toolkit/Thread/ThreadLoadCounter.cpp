/*
 * Measures how busy a loop thread is by timing its alternating sleep and run periods. Each onSleep
 * or onWakeUp closes the period before it and stores its length, and load sums the stored periods
 * with the one still open. One mutex covers the list and the timestamps, so another thread can
 * read the load while the loop records.
 */
#include "Thread/ThreadLoadCounter.h"

#include "Util/util.h"

namespace toolkit {

ThreadLoadCounter::ThreadLoadCounter(uint64_t max_size, uint64_t max_usec)
    : m_max_size(max_size), m_max_usec(max_usec) {
    m_last_sleep_time = m_last_wake_time = getCurrentMicrosecond();
}

// The caller must hold m_mtx.
void ThreadLoadCounter::addSample_l(bool sleep, uint64_t time) {
    m_time_list.push_back({sleep, time});
    if (m_time_list.size() > m_max_size) {
        m_time_list.pop_front();
    }
}

void ThreadLoadCounter::onSleep() {
    std::lock_guard<std::mutex> lck(m_mtx);
    m_sleeping = true;
    auto now = getCurrentMicrosecond();
    auto run_time = now - m_last_wake_time;
    m_last_sleep_time = now;
    addSample_l(false, run_time);
}

void ThreadLoadCounter::onWakeUp() {
    std::lock_guard<std::mutex> lck(m_mtx);
    m_sleeping = false;
    auto now = getCurrentMicrosecond();
    auto sleep_time = now - m_last_sleep_time;
    m_last_wake_time = now;
    addSample_l(true, sleep_time);
}

int ThreadLoadCounter::load() {
    std::lock_guard<std::mutex> lck(m_mtx);
    uint64_t total_sleep_time = 0;
    uint64_t total_run_time = 0;
    for (auto &rcd : m_time_list) {
        if (rcd.sleep) {
            total_sleep_time += rcd.time;
        } else {
            total_run_time += rcd.time;
        }
    }
    auto now = getCurrentMicrosecond();
    if (m_sleeping) {
        total_sleep_time += now - m_last_sleep_time;
    } else {
        total_run_time += now - m_last_wake_time;
    }
    uint64_t total_time = total_run_time + total_sleep_time;
    // Trims the oldest samples until the window fits. The open period is never trimmed, so one
    // long sleep can empty the list and give 0.
    while (!m_time_list.empty() && (total_time > m_max_usec || m_time_list.size() > m_max_size)) {
        auto &front = m_time_list.front();
        total_time -= front.time;
        if (front.sleep) {
            total_sleep_time -= front.time;
        } else {
            total_run_time -= front.time;
        }
        m_time_list.pop_front();
    }
    if (total_time == 0) {
        return 0;
    }
    // For example, 30 ms of running and 90 ms of sleep give 25.
    return static_cast<int>(total_run_time * 100 / total_time);
}

} // namespace toolkit
