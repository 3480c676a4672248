// One agent: its loopback proxy listener on 127.0.0.1, the forward manager
// that carries the proxied requests to the NAS, the cloud client and the
// agent's proxy statistics record.
//
// Until links are ranked by their measured quality, the current link is the
// one set on the object that currentLink() returns (none: the relay link once
// its host is known).
//
// Threading: construction, init, startAgent, stopAgent, the getters and the
// notices run on the host's calling thread; the listener and the sessions on
// the shared pollers. Must be owned by a shared pointer before init.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Network/TcpServer.h"
#include "api/ApiHttpRequest.h"
#include "httpproxy/HttpProxyContext.h"
#include "httpproxy/HttpProxyService.h"
#include "interface/ZVLinkType.h"
#include "linkdecision/CurrentLink.h"

namespace p2sp {
class QosProxyStatistics;
}

namespace ZVN {

class HttpForwardMgr;

class HttpProxyServiceImp : public HttpProxyService,
                            public HttpProxyContext,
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

    void linkInitCompleted(ZVLINKTYPE type) override;
    int getZvlinkNodeChangeCnt() override;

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

    // The current-link object the forward manager asks (set after init).
    std::shared_ptr<CurrentLink> currentLink() const { return m_link_decision; }
    std::shared_ptr<HttpForwardMgr> forwardMgr() const { return m_forward_mgr; }

private:
    std::mutex m_servers_mutex;
    std::map<int, std::shared_ptr<toolkit::TcpServer>> m_servers;
    std::shared_ptr<HttpForwardMgr> m_forward_mgr;
    std::shared_ptr<CurrentLink> m_link_decision;
    std::shared_ptr<p2sp::QosProxyStatistics> m_proxy_statistics;
    std::shared_ptr<ApiHttpRequest> m_api_request;
};

} // namespace ZVN
