// An agent's proxy service started in the test process, a record of the
// agent events it posts, and a scripted NAS that answers the local
// heartbeat aside.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ScriptedServer.h"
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

// Answers the cloud's heartbeat request, which a LAN agent sends to the NAS.
inline bool answerHeartbeat(const std::string &request, testsupport::ScriptedServer::Reply &reply) {
    if (request.compare(0, request.find("\r\n"), "GET /zenvik/v1/verify/heartbeat HTTP/1.1") != 0) {
        return false;
    }
    const std::string body = "{\"code\":200,\"msg\":\"ok\"}";
    reply.bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body;
    return true;
}

// A scripted NAS whose records and connection count leave the heartbeats out.
struct NasServer : testsupport::ScriptedServer {
    explicit NasServer(Script script, const std::string &host = "127.0.0.1")
        : ScriptedServer(std::move(script), host, answerHeartbeat) {}
};

// A local agent (link 1) to host:port.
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
    // Waits for the link the decision should take first (none: no wait).
    // beforeInit may set the agent's first link-decision thresholds.
    explicit Rig(const ZVN::AgentConfig &config, ZVLINKTYPE link = ZVLINK_LOCAL,
                 const std::function<void(ZVN::HttpProxyServiceImp &)> &beforeInit = nullptr) {
        service = std::make_shared<ZVN::HttpProxyServiceImp>();
        if (beforeInit) {
            beforeInit(*service);
        }
        service->init();
        id = service->startAgent(config);
        port = service->getAgentPort();
        if (config.linkType == ZVLINK_LOCAL) {
            EXPECT_TRUE(testsupport::waitFor(
                [&] { return !service->forwardMgr()->getLinkHost(ZVLINK_LOCAL).empty(); }));
        }
        if (link != ZVLINK_NONE) {
            EXPECT_TRUE(testsupport::waitFor([&] { return service->getLinkType() == link; }))
                << "link " << link << " not taken";
        }
    }
    ~Rig() { service->stopAgent(); }

    std::shared_ptr<ZVN::HttpProxyServiceImp> service;
    int id = -1;
    int port = 0;
};

} // namespace proxytest
