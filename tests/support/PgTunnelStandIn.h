// The relay-tunnel library's stand-in for tests: its test controls bound by
// name from the loaded library, and a recorder of the events it delivers.
// The library's own functions are reached through the SDK's loader; dlopen
// of the same file gives the one instance both use. Header-only.
#pragma once

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pgDllTunnel.h"

namespace testsupport {

class PgTunnelStandIn {
public:
    // Opens the stand-in at path; fails the current test when it cannot.
    explicit PgTunnelStandIn(const std::string &path) {
        m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!m_handle) {
            const char *error = dlerror();
            ADD_FAILURE() << "relay-tunnel stand-in not loaded: " << (error ? error : path);
            return;
        }
        m_ok = bind(reset, "pgTestReset") && bind(setPeerKey, "pgTestSetPeerKey") &&
               bind(setPeerRoute, "pgTestSetPeerRoute") && bind(setNatType, "pgTestSetNatType") &&
               bind(setIpVersion, "pgTestSetIpVersion") && bind(setCnntType, "pgTestSetCnntType") &&
               bind(setPunchDelay, "pgTestSetPunchDelay") && bind(injectEvent, "pgTestInjectEvent") &&
               bind(fixStatistic, "pgTestFixStatistic") && bind(statisticNow, "pgTestStatisticNow") &&
               bind(forceResult, "pgTestForceResult") && bind(stallForward, "pgTestStallForward") &&
               bind(dropConnect, "pgTestDropConnect") && bind(callCount, "pgTestCallCount") &&
               bind(lastCfgText, "pgTestLastCfg") && bind(lastSysInfoText, "pgTestLastSysInfo");
    }
    // The library stays loaded, as the SDK keeps it.
    ~PgTunnelStandIn() = default;
    PgTunnelStandIn(const PgTunnelStandIn &) = delete;
    PgTunnelStandIn &operator=(const PgTunnelStandIn &) = delete;

    bool ok() const { return m_ok; }

    std::string lastCfg() const { return text(lastCfgText); }
    std::string lastSysInfo() const { return text(lastSysInfoText); }

    decltype(&::pgTestReset) reset = nullptr;
    decltype(&::pgTestSetPeerKey) setPeerKey = nullptr;
    decltype(&::pgTestSetPeerRoute) setPeerRoute = nullptr;
    decltype(&::pgTestSetNatType) setNatType = nullptr;
    decltype(&::pgTestSetIpVersion) setIpVersion = nullptr;
    decltype(&::pgTestSetCnntType) setCnntType = nullptr;
    decltype(&::pgTestSetPunchDelay) setPunchDelay = nullptr;
    decltype(&::pgTestInjectEvent) injectEvent = nullptr;
    decltype(&::pgTestFixStatistic) fixStatistic = nullptr;
    decltype(&::pgTestStatisticNow) statisticNow = nullptr;
    decltype(&::pgTestForceResult) forceResult = nullptr;
    decltype(&::pgTestStallForward) stallForward = nullptr;
    decltype(&::pgTestDropConnect) dropConnect = nullptr;
    decltype(&::pgTestCallCount) callCount = nullptr;
    decltype(&::pgTestLastCfg) lastCfgText = nullptr;
    decltype(&::pgTestLastSysInfo) lastSysInfoText = nullptr;

private:
    template <typename T> bool bind(T &slot, const char *name) {
        slot = reinterpret_cast<T>(dlsym(m_handle, name));
        if (!slot) {
            ADD_FAILURE() << "relay-tunnel stand-in lacks " << name;
        }
        return slot != nullptr;
    }
    static std::string text(unsigned (*get)(char *, unsigned)) {
        if (!get) {
            return std::string();
        }
        std::string out(get(nullptr, 0), '\0');
        std::vector<char> buffer(out.size() + 1);
        get(buffer.data(), static_cast<unsigned>(buffer.size()));
        return std::string(buffer.data());
    }

    void *m_handle = nullptr;
    bool m_ok = false;
};

// Records the events of the library in delivery order. The library takes a
// plain function, so there is one recorder per process; onEvent is the
// callback to register, and a handler may be set to act inside it.
class PgTunnelEventLog {
public:
    struct Entry {
        unsigned event = 0;
        std::string param;
        bool null = false;
        std::thread::id thread;
    };

    static PgTunnelEventLog &instance() {
        static PgTunnelEventLog *log = new PgTunnelEventLog();
        return *log;
    }

    static void onEvent(unsigned event, const char *param) {
        auto &log = instance();
        std::function<void(unsigned, const char *)> handler;
        {
            std::lock_guard<std::mutex> lock(log.m_mutex);
            log.m_entries.push_back(
                {event, param ? param : "", param == nullptr, std::this_thread::get_id()});
            handler = log.m_handler;
        }
        log.m_changed.notify_all();
        if (handler) {
            handler(event, param);
        }
    }

    // Called inside the callback after the event is recorded.
    void setHandler(std::function<void(unsigned, const char *)> handler) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handler = std::move(handler);
    }

    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.clear();
    }

    std::vector<Entry> entries() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }

    std::vector<unsigned> codes() const {
        std::vector<unsigned> out;
        for (const auto &entry : entries()) {
            out.push_back(entry.event);
        }
        return out;
    }

    size_t count(unsigned event) const {
        size_t n = 0;
        for (const auto &entry : entries()) {
            n += entry.event == event ? 1 : 0;
        }
        return n;
    }

    // Waits with a deadline until pred holds for the entries.
    bool waitFor(const std::function<bool(const std::vector<Entry> &)> &pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return pred(m_entries); });
    }
    // Waits until n events of this code have arrived.
    bool waitForCount(unsigned event, size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return waitFor(
            [&](const std::vector<Entry> &entries) {
                size_t seen = 0;
                for (const auto &entry : entries) {
                    seen += entry.event == event ? 1 : 0;
                }
                return seen >= n;
            },
            timeout);
    }

private:
    PgTunnelEventLog() = default;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Entry> m_entries;
    std::function<void(unsigned, const char *)> m_handler;
};

} // namespace testsupport
