// The exported C functions: thin shells over the process-wide service manager.
// No exception leaves them: each is caught, logged with the export's name and
// turned into -1 (nothing for the void ones).
#include "zvagentsdk.h"

#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "Util/SpdLogStream.h"
#include "agentservice/ZVAgentServiceMgr.h"

namespace {

// The manager slot. Exports take a copy under the lock, so sdk_init and
// sdk_release may overlap any other call; the copy keeps the manager alive
// until that call returns.
std::mutex g_slot_mutex;
std::shared_ptr<ZVN::ZVAgentServiceMgr> g_manager;
// Serialises sdk_init and the hand-over in sdk_release.
std::mutex g_lifecycle_mutex;

std::shared_ptr<ZVN::ZVAgentServiceMgr> manager() {
    std::lock_guard<std::mutex> lock(g_slot_mutex);
    return g_manager;
}

void logException(const char *name, const std::exception *ex) noexcept {
    try {
        ErrorL << name << " exception: " << (ex ? ex->what() : "unknown exception");
    } catch (...) {
    }
}

// Runs body, turning any exception into fallback.
template <class Result, class Body> Result guarded(const char *name, Result fallback, Body &&body) noexcept {
    try {
        return body();
    } catch (const std::exception &ex) {
        logException(name, &ex);
    } catch (...) {
        logException(name, nullptr);
    }
    return fallback;
}

template <class Body> void guardedVoid(const char *name, Body &&body) noexcept {
    try {
        body();
    } catch (const std::exception &ex) {
        logException(name, &ex);
    } catch (...) {
        logException(name, nullptr);
    }
}

} // namespace

extern "C" {

int sdk_init(const char *configJson) {
    return guarded("sdk_init", -1, [&] {
        std::lock_guard<std::mutex> lifecycle(g_lifecycle_mutex);
        auto mgr = manager();
        if (mgr && mgr->initialised()) {
            return 0;
        }
        if (!mgr) {
            // In the slot before init runs; it stays there when init fails,
            // and the next sdk_init initialises it again.
            mgr = std::make_shared<ZVN::ZVAgentServiceMgr>();
            std::lock_guard<std::mutex> lock(g_slot_mutex);
            g_manager = mgr;
        }
        return mgr->init(configJson);
    });
}

int sdk_release(void) {
    return guarded("sdk_release", -1, [] {
        std::shared_ptr<ZVN::ZVAgentServiceMgr> mgr;
        {
            std::lock_guard<std::mutex> lifecycle(g_lifecycle_mutex);
            std::lock_guard<std::mutex> lock(g_slot_mutex);
            mgr.swap(g_manager);
        }
        // Outside the locks: release waits for deliveries in progress, which
        // may themselves call exports.
        if (mgr) {
            mgr->release();
        }
        return 0;
    });
}

void sdk_version(char *buffer, int size) {
    if (!buffer || size <= 0) {
        return;
    }
    const size_t len = std::strlen(ZVN::kSdkVersion);
    const size_t n = len < static_cast<size_t>(size) ? len : static_cast<size_t>(size) - 1;
    std::memcpy(buffer, ZVN::kSdkVersion, n);
    buffer[n] = '\0';
}

int sdk_updateServerHost(const char *host, unsigned port) {
    if (!host) {
        return -1;
    }
    return guarded("sdk_updateServerHost", -1,
                   [&] { return ZVN::ZVAgentServiceMgr::updateServerHost(host, static_cast<int>(port)); });
}

int sdk_start_agent(const char *agentJson) {
    return guarded("sdk_start_agent", -1, [&] {
        auto mgr = manager();
        if (!mgr || !agentJson) {
            return -1;
        }
        return mgr->startAgent(agentJson);
    });
}

int sdk_start_agentP2P(int agentId, const char *json) {
    return guarded("sdk_start_agentP2P", -1, [&] {
        auto mgr = manager();
        if (!mgr || !json) {
            return -1;
        }
        return mgr->startAgentP2P(agentId, json);
    });
}

int sdk_stop_agent(int agentId) {
    return guarded("sdk_stop_agent", -1, [&] {
        auto mgr = manager();
        return mgr ? mgr->stopAgent(agentId) : -1;
    });
}

int sdk_set_token(int agentId, const char *token, const char *publicRsa) {
    return guarded("sdk_set_token", -1, [&] {
        auto mgr = manager();
        if (!mgr || !token || !publicRsa) {
            return -1;
        }
        return mgr->setLoginToken(agentId, token, publicRsa);
    });
}

void sdk_set_local_ip(const char *ip) {
    guardedVoid("sdk_set_local_ip", [&] {
        auto mgr = manager();
        if (mgr && ip) {
            mgr->setNetworkIpaddr(ip);
        }
    });
}

void sdk_on_network_change(int networkType) {
    guardedVoid("sdk_on_network_change", [&] {
        if (auto mgr = manager()) {
            mgr->onNetworkChange(networkType);
        }
    });
}

void sdk_on_status_change(int status) {
    guardedVoid("sdk_on_status_change", [&] {
        if (auto mgr = manager()) {
            mgr->onStatusChange(status);
        }
    });
}

int sdk_get_agent_port(int agentId) {
    return guarded("sdk_get_agent_port", -1, [&] {
        auto mgr = manager();
        return mgr ? mgr->getAgentPort(agentId) : -1;
    });
}

int sdk_get_pg_agent_port(int agentId) {
    return guarded("sdk_get_pg_agent_port", -1, [&] {
        auto mgr = manager();
        return mgr ? mgr->getPgAgentPort(agentId) : -1;
    });
}

int sdk_get_link_type(int agentId) {
    return guarded("sdk_get_link_type", -1, [&] {
        auto mgr = manager();
        return mgr ? mgr->getLinkType(agentId) : 0;
    });
}

void sdk_register_agent_event_callback(sdk_agent_event_callback cb) {
    guardedVoid("sdk_register_agent_event_callback", [&] {
        if (auto mgr = manager()) {
            mgr->regAgentEventCallback(cb);
        }
    });
}

void sdk_register_qos_upload_callback(sdk_qos_upload_callback cb) {
    guardedVoid("sdk_register_qos_upload_callback", [&] {
        if (auto mgr = manager()) {
            mgr->regQosUploadCallback(cb);
        }
    });
}

} // extern "C"
