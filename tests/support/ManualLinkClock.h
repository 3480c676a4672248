// A link clock that moves only when told, safe to post to from other threads
// (the relay-tunnel library posts its events from its own): posted work runs
// on runPending(), advance() and runUntil(), delayed work when advance()
// reaches its time, all on the thread that calls them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "linkdecision/LinkClock.h"

namespace testsupport {

class ManualLinkClock : public ZVN::LinkClock {
public:
    int64_t nowMs() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_now;
    }
    void post(std::function<void()> task) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_posted.push_back(std::move(task));
        }
        m_changed.notify_all();
    }
    void delay(uint64_t ms, DelayTask task) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_delayed.emplace(m_now + static_cast<int64_t>(ms), std::move(task));
    }

    void runPending() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_posted.empty()) {
                    return;
                }
                task = std::move(m_posted.front());
                m_posted.pop_front();
            }
            task();
        }
    }
    // Moves the time forward, running every task that falls due on the way.
    void advance(int64_t ms) {
        int64_t end;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            end = m_now + ms;
        }
        runPending();
        for (;;) {
            DelayTask task;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_delayed.empty() || m_delayed.begin()->first > end) {
                    m_now = end;
                    return;
                }
                auto it = m_delayed.begin();
                m_now = it->first;
                task = std::move(it->second);
                m_delayed.erase(it);
            }
            if (auto next = task()) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_delayed.emplace(m_now + static_cast<int64_t>(next), std::move(task));
            }
            runPending();
        }
    }
    // Moves the time forward without running anything.
    void skip(int64_t ms) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_now += ms;
    }
    // Runs posted work as it arrives until pred holds or the deadline passes.
    bool runUntil(const std::function<bool()> &pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            runPending();
            if (pred()) {
                return true;
            }
            std::unique_lock<std::mutex> lock(m_mutex);
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            m_changed.wait_for(lock, std::chrono::milliseconds(10), [&] { return !m_posted.empty(); });
        }
    }
    // Delayed tasks not yet run.
    size_t timers() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_delayed.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int64_t m_now = 1000000;
    std::deque<std::function<void()>> m_posted;
    std::multimap<int64_t, DelayTask> m_delayed;
};

} // namespace testsupport
