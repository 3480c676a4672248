// The process-wide registry and dispatcher of statistics records: it stamps
// each record with the statistics session id and hands (record name, JSON) to
// the one statistics callback.
//
// HTTP error reports are posted to an event poller and rate limited (one per
// 1000 ms, the rest dropped); link-change, P2P-launch, hole-punch and
// transport-launch reports reach the callback at once on the sender's thread.
// Counting records live in weak maps; their periodic upload is switched off,
// but a housekeeping timer adds up their per-poller counts.
//
// Every operation is safe to call from any thread. The callback is called
// without the manager's lock held; release() returns once no callback runs
// on another thread, and none starts after it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Poller/EventPoller.h"
#include "statistics/QosStatistics.h"
#include "statistics/RateLimiter.h"

namespace p2sp {

class StatisticsManager : public std::enable_shared_from_this<StatisticsManager> {
public:
    using Callback = std::function<void(std::string eventName, std::string json)>;

    // Made on first use and never destroyed.
    static StatisticsManager &getInstance();

    // Takes the callback and a new session id. The first init after
    // construction or release() makes a new rate limiter.
    void init(Callback callback, unsigned int periodMs, std::shared_ptr<toolkit::EventPoller> poller);
    // Drops callback, session id, poller and period; records and limiter stay.
    void release();

    // The record under key, made (and stamped) when absent; empty when the
    // record filed under key has ended.
    std::shared_ptr<QosProxyStatistics> createProxyStatistics(int key);
    std::shared_ptr<QosPGSpeedStatistics> createPGStatistics(const std::string &peerId);
    std::shared_ptr<QosTransStatistics> CreateTransStatistics(const std::string &key);

    // Writes the session id into the record's id; the JSON is made here, the
    // callback runs later on the caller's poller (or a shared one).
    void sendHttpError(QosHttpError &record);
    void sendLinkStatusInfo(QosLinkStatusStatistics &record) const;
    void sendP2PHoleInfo(QosP2PHoleInfo &record) const;
    void sendP2PLaunchInfo(QosP2PLaunchInfo &record) const;
    void sendTransLaunchInfo(QosTransLaunchInfo &record) const;

    // One periodic pass over the counting records; the delay until the next,
    // 0 to stop.
    uint64_t onTimerCallback();

    // Every this many ms, from init() to release(), on the poller given to
    // init(): the proxy records' per-poller counts are added up and freed
    // memory goes back to the system.
    static constexpr uint64_t kHousekeepingMs = 5000;
    // One such pass now; false (and nothing done) for a pass of an earlier
    // init().
    bool housekeeping(uint64_t generation);
    uint64_t housekeepingGeneration() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_housekeeping_generation;
    }

    // The clock of the rate limiters that later init()s make.
    void setLimiterClock(RateLimiter::Clock clock);

    StatisticsManager(const StatisticsManager &) = delete;
    StatisticsManager &operator=(const StatisticsManager &) = delete;
    ~StatisticsManager() = default;

private:
    StatisticsManager() = default;

    void sendNow(QosInterface &record) const;
    // Caller holds m_mutex.
    void startHousekeeping(const std::shared_ptr<toolkit::EventPoller> &poller);
    // Runs one callback; the caller counted it in m_running under the lock.
    void invoke(const Callback &callback, const std::string &name, const std::string &text) const;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_idle;
    mutable int m_running = 0; // callbacks in progress
    Callback m_callback;
    std::string m_session_id;
    unsigned int m_period = 0;
    std::map<int, std::weak_ptr<QosProxyStatistics>> m_proxy_statistics;
    std::map<std::string, std::weak_ptr<QosPGSpeedStatistics>> m_pg_statistics;
    std::map<std::string, std::weak_ptr<QosTransStatistics>> m_trans_statistics;
    std::shared_ptr<toolkit::EventPoller> m_poller;
    bool m_initialized = false;
    bool m_periodic_upload = false;
    std::shared_ptr<RateLimiter> m_limiter;
    RateLimiter::Clock m_clock = RateLimiter::steadyMilliseconds;
    // Counts init() and release() calls: a posted report of an earlier
    // session is not delivered to a later one.
    uint64_t m_generation = 0;
    // Counts housekeeping timers started and release() calls: a timer of an
    // earlier init() ends at its next pass.
    uint64_t m_housekeeping_generation = 0;
};

} // namespace p2sp
