// A P2PTimeSource whose clock moves only when the test says so. Delayed
// tasks run in time order as the clock passes them, on the test's thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "p2p/P2PTimeSource.h"

class FakeTimeline : public p2sp::P2PTimeSource {
public:
    uint64_t now() override { return m_now; }

    DelayTask::Ptr doDelayTask(uint64_t delay_ms, std::function<uint64_t()> task) override {
        auto ret = std::make_shared<DelayTask>(std::move(task));
        m_tasks.emplace(m_now + delay_ms, ret);
        return ret;
    }

    // Runs every task due up to t, then sets the clock to t.
    void advanceTo(uint64_t t) {
        while (!m_tasks.empty() && m_tasks.begin()->first <= t) {
            auto it = m_tasks.begin();
            auto when = it->first;
            auto task = it->second;
            m_tasks.erase(it);
            m_now = when;
            if (!*task) {
                continue;
            }
            uint64_t next = (*task)();
            if (next) {
                m_tasks.emplace(m_now + next, task);
            }
        }
        m_now = t;
    }
    void advance(uint64_t ms) { advanceTo(m_now + ms); }

    // Tasks armed and neither cancelled nor finished.
    size_t pending() const {
        size_t n = 0;
        for (auto &pr : m_tasks) {
            n += *pr.second ? 1 : 0;
        }
        return n;
    }
    // Due times of the pending tasks.
    std::vector<uint64_t> dueTimes() const {
        std::vector<uint64_t> out;
        for (auto &pr : m_tasks) {
            if (*pr.second) {
                out.push_back(pr.first);
            }
        }
        return out;
    }

private:
    uint64_t m_now = 1000000;
    std::multimap<uint64_t, DelayTask::Ptr> m_tasks;
};
