/*
 * Passes statistics records from their producers to the host's callback. One-shot records go out
 * at once on the caller's thread, except HTTP errors, which are queued on a poller and rate
 * limited. Counting records are shared with their producers, tracked through weak pointers and
 * reported by the upload timer. One mutex guards the manager's state, but the callback runs
 * outside it, as a callback that calls a method here would otherwise lock it twice. m_running
 * counts promised callbacks for release() to wait on, and m_generation voids errors queued before
 * a later init() or release().
 */
#include "statistics/StatisticsManager.h"

#include <exception>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <vector>

#include "Poller/EventPollerPool.h"
#include "Util/SpdLogStream.h"
#include "crypto/UUIDGenerator.h"

namespace p2sp {

namespace {

// Callbacks this thread is running now (a callback may call release()).
thread_local int t_callback_depth = 0;

// Locks each entry; ended entries are erased, live records passed to visit.
template <typename Map, typename Visit> void visitLive(Map &records, Visit &&visit) {
    for (auto it = records.begin(); it != records.end();) {
        // Holding this pointer keeps the record alive during visit even if its producer lets go
        // meanwhile.
        auto record = it->second.lock();
        if (!record) {
            it = records.erase(it);
            continue;
        }
        visit(*record);
        ++it;
    }
}

// Call with m_mutex held, so two threads asking for the same new key cannot both make a record.
// The map gets only a weak reference; the returned pointer is what keeps the record alive.
template <typename Map, typename Make>
auto findOrMake(Map &records, const typename Map::key_type &key, Make &&make) {
    auto it = records.find(key);
    if (it != records.end()) {
        return it->second.lock();
    }
    auto record = make();
    records.emplace(key, record);
    return record;
}

} // namespace

// Owned by a shared_ptr because weak_from_this(), used for timers and queued tasks, gives an empty
// pointer without one.
StatisticsManager &StatisticsManager::getInstance() {
    // Deliberately leaked: no static destructor may run while pollers work.
    static auto *instance = new std::shared_ptr<StatisticsManager>(new StatisticsManager());
    return **instance;
}

void StatisticsManager::init(Callback callback, unsigned int periodMs,
                             std::shared_ptr<toolkit::EventPoller> poller) {
    // Declared outside the locked block, so the previous callback and what it captured are
    // destroyed after unlocking.
    Callback old;
    bool arm = false;
    std::shared_ptr<toolkit::EventPoller> timerPoller;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_poller = std::move(poller);
        m_period = periodMs;
        m_session_id = UUIDGenerator::generate();
        old = std::move(m_callback);
        m_callback = std::move(callback);
        ++m_generation;
        // A repeated init() without release() leaves limiter and timers as they are; a running
        // upload timer takes up the new period after its next tick.
        if (!m_initialized) {
            m_initialized = true;
            m_limiter = std::make_shared<RateLimiter>(1, 1000, m_clock);
            arm = m_periodic_upload && m_poller;
            timerPoller = m_poller;
            if (m_poller) {
                startHousekeeping(m_poller);
            }
        }
    }
    if (arm) {
        std::weak_ptr<StatisticsManager> weak = weak_from_this();
        timerPoller->doDelayTask(periodMs, [weak]() -> uint64_t {
            auto self = weak.lock();
            return self ? self->onTimerCallback() : 0;
        });
    }
}

void StatisticsManager::release() {
    Callback old;
    std::shared_ptr<toolkit::EventPoller> poller;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_initialized = false;
        ++m_housekeeping_generation;
        poller = std::move(m_poller);
        m_period = 0;
        m_session_id.clear();
        old = std::move(m_callback);
        m_callback = nullptr;
        ++m_generation;
        // m_callback is already empty, so no new send can start before another init(). Called from
        // outside a callback, the depth is 0 and m_running must fall to 0, after which the host
        // may free what its callback uses.
        m_idle.wait(lock, [this] { return m_running <= t_callback_depth; });
    }
}

// Call with m_mutex held, which guards the generation. Each timer remembers its own number and
// ends itself once release() or a new start has raised the counter.
void StatisticsManager::startHousekeeping(const std::shared_ptr<toolkit::EventPoller> &poller) {
    const uint64_t generation = ++m_housekeeping_generation;
    std::weak_ptr<StatisticsManager> weak = weak_from_this();
    poller->doDelayTask(kHousekeepingMs, [weak, generation]() -> uint64_t {
        auto self = weak.lock();
        return self && self->housekeeping(generation) ? kHousekeepingMs : 0;
    });
}

bool StatisticsManager::housekeeping(uint64_t generation) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (generation != m_housekeeping_generation) {
            return false;
        }
        // Also erases proxy records that have ended, whether or not periodic upload is on.
        visitLive(m_proxy_statistics, [](QosProxyStatistics &record) { record.foldCounts(); });
    }
#ifdef __GLIBC__
    // glibc keeps the pages of freed chunks (and whole arenas) after a burst
    // of connections; give them back.
    malloc_trim(0);
#endif
    return true;
}

// Call before init(): a limiter that already exists keeps the clock it was made with.
void StatisticsManager::setLimiterClock(RateLimiter::Clock clock) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clock = std::move(clock);
}

// The caller must have raised m_running under the lock and then unlocked. The count is lowered
// even when the callback throws, or release() would wait forever.
void StatisticsManager::invoke(const Callback &callback, const std::string &name,
                               const std::string &text) const {
    ++t_callback_depth;
    try {
        callback(name, text);
    } catch (const std::exception &e) {
        ErrorL << "Exception occurred in statistics callback: " << e.what();
    } catch (...) {
        ErrorL << "Exception occurred in statistics callback";
    }
    --t_callback_depth;
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_running;
    m_idle.notify_all();
}

std::shared_ptr<QosProxyStatistics> StatisticsManager::createProxyStatistics(int key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return findOrMake(m_proxy_statistics, key, [this] {
        auto record = std::make_shared<QosProxyStatistics>();
        // onTimerCallback() sets the id again before reporting, so a record that lives across
        // init() reports under the new session.
        record->setSessionId(m_session_id);
        return record;
    });
}

std::shared_ptr<QosPGSpeedStatistics> StatisticsManager::createPGStatistics(const std::string &peerId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return findOrMake(m_pg_statistics, peerId, [&] {
        // The period is fixed in the record here, so init() must come first: a record made with
        // period 0 writes only empty text.
        auto record = std::make_shared<QosPGSpeedStatistics>(peerId, m_period);
        record->setSessionId(m_session_id);
        return record;
    });
}

std::shared_ptr<QosTransStatistics> StatisticsManager::CreateTransStatistics(const std::string &key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return findOrMake(m_trans_statistics, key, [this] {
        auto record = std::make_shared<QosTransStatistics>();
        record->setSessionId(m_session_id);
        return record;
    });
}

void StatisticsManager::sendHttpError(QosHttpError &record) {
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        record.m_id = m_session_id;
        if (!m_callback) {
            return;
        }
        generation = m_generation;
    }
    std::string text = record.getInfoString();
    auto poller = toolkit::EventPollerPool::Instance().getPoller(true);
    std::weak_ptr<StatisticsManager> weak = weak_from_this();
    // The closing false makes async() queue the task even on the poller's own thread, so the
    // callback does not run inside the caller.
    poller->async(
        [weak, copy = record, text = std::move(text), generation]() {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            Callback callback;
            {
                std::lock_guard<std::mutex> lock(self->m_mutex);
                // The limiter is asked last, so an error dropped for another reason does not use
                // up the one pass per 1000 ms.
                if (!self->m_callback || !self->m_limiter || generation != self->m_generation ||
                    !self->m_limiter->allow()) {
                    return;
                }
                callback = self->m_callback;
                ++self->m_running;
            }
            self->invoke(callback, copy.getEventId(), text);
        },
        false);
}

void StatisticsManager::sendNow(QosInterface &record) const {
    Callback callback;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        record.setSessionId(m_session_id);
        if (!m_callback) {
            return;
        }
        callback = m_callback;
        // Raised in the same locked block that copies the callback; otherwise release() could see
        // 0 and return just before the callback runs.
        ++m_running;
    }
    std::string text;
    // An exception must not skip invoke(), which lowers m_running; the callback then gets an empty
    // text.
    try {
        text = record.getInfoString();
    } catch (...) {
    }
    invoke(callback, record.getEventId(), text);
}

void StatisticsManager::sendLinkStatusInfo(QosLinkStatusStatistics &record) const {
    sendNow(record);
}

void StatisticsManager::sendP2PHoleInfo(QosP2PHoleInfo &record) const {
    sendNow(record);
}

void StatisticsManager::sendP2PLaunchInfo(QosP2PLaunchInfo &record) const {
    sendNow(record);
}

void StatisticsManager::sendTransLaunchInfo(QosTransLaunchInfo &record) const {
    sendNow(record);
}

uint64_t StatisticsManager::onTimerCallback() {
    std::vector<std::pair<std::string, std::string>> reports;
    Callback callback;
    uint64_t period;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_initialized) {
            return 0;
        }
        const bool deliver = static_cast<bool>(m_callback);
        // Records take their own mutex inside the manager's. Code that took the two in the other
        // order could deadlock.
        visitLive(m_proxy_statistics, [&](QosProxyStatistics &record) {
            // This text only tells whether a counter is set; the reported one is written below,
            // once the current session id is in place.
            std::string text = record.getInfoString();
            record.setSessionId(m_session_id);
            if (deliver && !text.empty()) {
                reports.emplace_back(record.getEventId(), record.getInfoString());
            }
            // Done even without a callback, so old counts do not pile up into a later report.
            record.reset();
        });
        visitLive(m_trans_statistics, [&](QosTransStatistics &record) {
            record.setSessionId(m_session_id);
            if (deliver) {
                reports.emplace_back(record.getEventId(), record.getInfoString());
            }
            record.reset();
        });
        visitLive(m_pg_statistics, [&](QosPGSpeedStatistics &record) {
            std::string text = record.getInfoString();
            if (deliver && !text.empty()) {
                reports.emplace_back(record.getEventId(), std::move(text));
            }
            record.reset();
        });
        period = m_period;
        if (!reports.empty()) {
            callback = m_callback;
            // Counts the whole batch in advance, so a release() on another thread waits for the
            // last report: 3 reports add 3, and each invoke() takes off 1.
            m_running += static_cast<int>(reports.size());
        }
    }
    for (const auto &[name, text] : reports) {
        invoke(callback, name, text);
    }
    return period;
}

} // namespace p2sp
