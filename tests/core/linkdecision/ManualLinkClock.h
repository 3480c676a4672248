// A clock that moves only when told: posted work runs on runPending() and
// advance(), delayed work when advance() reaches its time.
#pragma once

#include <deque>
#include <map>

#include "linkdecision/LinkClock.h"

namespace ZVN {

class ManualLinkClock : public LinkClock {
public:
    int64_t nowMs() override { return m_now; }
    void post(std::function<void()> task) override { m_posted.push_back(std::move(task)); }
    void delay(uint64_t ms, DelayTask task) override {
        m_delayed.emplace(m_now + static_cast<int64_t>(ms), std::move(task));
    }

    void runPending() {
        while (!m_posted.empty()) {
            auto task = std::move(m_posted.front());
            m_posted.pop_front();
            task();
        }
    }
    // Moves the time forward, running every task that falls due on the way.
    void advance(int64_t ms) {
        const int64_t end = m_now + ms;
        runPending();
        while (!m_delayed.empty() && m_delayed.begin()->first <= end) {
            auto it = m_delayed.begin();
            m_now = it->first;
            auto task = std::move(it->second);
            m_delayed.erase(it);
            if (auto next = task()) {
                m_delayed.emplace(m_now + static_cast<int64_t>(next), std::move(task));
            }
            runPending();
        }
        m_now = end;
    }
    size_t timers() const { return m_delayed.size(); }

private:
    int64_t m_now = 1000000;
    std::deque<std::function<void()>> m_posted;
    std::multimap<int64_t, DelayTask> m_delayed;
};

} // namespace ZVN
