// One agent: its loopback listener on 127.0.0.1.
//
// This form accepts the desktop client's connections and closes them; the
// forwarding over the links is not part of it. It reports link type 0 and no
// relay tunnel (port 0).
//
// Threading: construction, init, startAgent, stopAgent, the getters and the
// notices run on the host's calling thread; the listener runs on the shared
// pollers. Must be owned by a shared pointer before init.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Network/TcpServer.h"
#include "httpproxy/HttpProxyService.h"
#include "interface/ZVLinkType.h"

namespace ZVN {

class HttpProxyServiceImp : public HttpProxyService,
                            public std::enable_shared_from_this<HttpProxyServiceImp> {
public:
    using Ptr = std::shared_ptr<HttpProxyServiceImp>;

    HttpProxyServiceImp() = default;
    ~HttpProxyServiceImp() override;

    int init() override;
    int startAgent(const AgentConfig &config) override;
    int startAgentP2P(const std::string &json) override;
    int stopAgent() override;
    int getAgentPort() override;
    int getPgAgentPort() override;
    int getLinkType() override;

    // The agent id that init took.
    int getAgentIndex() const { return agent_index; }
    // The "address" text of the configuration it was started with.
    std::string getAddress() const;
    int setLoginToken(const std::string &token, const std::string &publicRsa);
    int setNetworkIpaddr(const std::string &ip);
    void onNetworkChange(NETWORKTYPE type);
    void onStatusChange(APPSTATUSTYPE status);

    // Opens the loopback listener and posts event 0; throws what the
    // listener throws.
    void startHttpService();

private:
    mutable std::mutex m_mutex; // agent_config and m_servers
    AgentConfig agent_config;
    std::atomic<int> agent_port{0};
    std::atomic<int> agent_index{0};
    std::map<int, std::shared_ptr<toolkit::TcpServer>> m_servers;
};

} // namespace ZVN
