// An agent's proxy service started in the test process, with the current
// link set by the test, and a record of the agent events it posts.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "httpproxy/HttpForwardMgr.h"
#include "httpproxy/HttpProxyEventMgr.h"
#include "httpproxy/HttpProxyServiceImp.h"

namespace proxytest {

struct Event {
    int agent;
    int code;
    std::string json;
};

class Events {
public:
    Events() {
        ZVN::HttpProxyEventMgr::getInstance().regAgentEventCallback(
            [this](int agent, int code, const std::string &json) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_events.push_back({agent, code, json});
            });
    }
    ~Events() { ZVN::HttpProxyEventMgr::getInstance().clearAgentEventCallback(); }
    std::vector<Event> all() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    bool waitFor(int agent, int code) {
        return testsupport::waitFor([&] {
            for (auto &e : all()) {
                if (e.agent == agent && e.code == code) {
                    return true;
                }
            }
            return false;
        });
    }

private:
    std::mutex m_mutex;
    std::vector<Event> m_events;
};

// A local agent (link 1) to host:port, current link 1.
inline ZVN::AgentConfig localConfig(const std::string &host, int port) {
    ZVN::AgentConfig config;
    config.address = host + ":" + std::to_string(port);
    config.linkType = ZVLINK_LOCAL;
    config.vlanHost = host;
    config.vlanPort = port;
    return config;
}

class Rig {
public:
    explicit Rig(const ZVN::AgentConfig &config, ZVLINKTYPE link = ZVLINK_LOCAL) {
        service = std::make_shared<ZVN::HttpProxyServiceImp>();
        service->init();
        service->currentLink()->setLinkType(link);
        id = service->startAgent(config);
        port = service->getAgentPort();
        if (config.linkType == ZVLINK_LOCAL) {
            EXPECT_TRUE(testsupport::waitFor(
                [&] { return !service->forwardMgr()->getLinkHost(ZVLINK_LOCAL).empty(); }));
        }
    }
    ~Rig() { service->stopAgent(); }

    std::shared_ptr<ZVN::HttpProxyServiceImp> service;
    int id = -1;
    int port = 0;
};

} // namespace proxytest
