// One agent: its loopback proxy listener on 127.0.0.1, the forward manager
// that carries the proxied requests to the NAS, the link decision that picks
// the link and reports each change as agent event 6, the cloud client and
// the agent's proxy statistics record; the relay tunnel start-up
// (HttpProxyServiceTunnel) and the own P2P link's start-up
// (HttpProxyServiceP2P), to which it is the P2PStartupHost.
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
#include "httpproxy/HttpProxyServiceP2P.h"
#include "httpproxy/HttpProxyServiceTunnel.h"
#include "httpproxy/P2PStartupHost.h"
#include "interface/ZVLinkType.h"
#include "linkdecision/LinkDecision.h"
#include "pgp2p/PgHttpProxyService.h"

namespace p2sp {
class QosProxyStatistics;
}

namespace ZVN {

class HttpForwardMgr;

class HttpProxyServiceImp : public HttpProxyService,
                            public HttpProxyContext,
                            public P2PStartupHost,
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
    void p2pConStatusChange(bool connected, P2P_STATUS_CODE code) override;
    void p2pTransportCongestion(bool congested) override;
    void pgTransportCongestion(int sendBw, int recvBw, int localSendBufUse, int peerSendBufUse) override;
    int getZvlinkNodeChangeCnt() override;
    std::string getRelayHost() override;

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
    // Closes every listener and opens it again on its own port, posting no
    // event. Connections of the old listener end. Runs on a thread that is
    // no pool poller (it waits for the pollers to close the old listener);
    // throws what the listener throws, leaving that port without one.
    void restartHttpService();

    std::shared_ptr<LinkDecision> linkDecision() const { return m_link_decision; }

    // The relay tunnel, after init.
    std::shared_ptr<PgHttpProxyService> pgService() const;
    // Between failed link-information requests (60000 ms; tests shorten it
    // after init).
    void setCloudConfigRetryMs(uint64_t ms);
    bool isCloudConfigRunning() const;
    std::shared_ptr<HttpForwardMgr> forwardMgr() const { return m_forward_mgr; }

    // What the own P2P link's start-up asks of the agent.
    std::string p2pLinkHost() override;
    int p2pFailCount() override;
    bool setQuicConnect(std::weak_ptr<ZVUDPConnection> con) override;
    ZVConnectionStats conStatus() override;
    TunnelState tunnelState() override;
    // Starts the tunnel of a link information with start type 0.
    void startPGP2PServer(const LinkInfo &info) override;
    void cancelCloudConfig() override;
    void restartCloudConfig() override;
    void setAccessConfig(const P2PAccessConfig &config) override;

    // The own P2P link. A clock of its own, and a start-up object of a
    // test's making, must come before init.
    void setP2PClock(LinkClock::Ptr clock) { m_p2p_clock = std::move(clock); }
    using P2PMaker = std::function<HttpProxyServiceP2P::Ptr(LinkClock::Ptr, std::weak_ptr<P2PStartupHost>)>;
    void setP2PMaker(P2PMaker maker) { m_p2p_maker = std::move(maker); }
    HttpProxyServiceP2P::Ptr p2p() const { return m_p2p; }

private:
    void initP2P();
    void tunnelStatusChange();
    // A listener on 127.0.0.1:port (0: the system picks) whose sessions
    // forward through this agent.
    std::shared_ptr<toolkit::TcpServer> listenHttp(uint16_t port);

    // Event 6 for a link the decision chose, on the decision's poller.
    static void onLinkChosen(const std::weak_ptr<HttpProxyServiceImp> &weak_self, int agent, ZVLINKTYPE type,
                             unsigned int port);

    std::mutex m_servers_mutex;
    std::map<int, std::shared_ptr<toolkit::TcpServer>> m_servers;
    std::shared_ptr<HttpForwardMgr> m_forward_mgr;
    std::shared_ptr<LinkDecision> m_link_decision;
    std::shared_ptr<p2sp::QosProxyStatistics> m_proxy_statistics;
    std::shared_ptr<ApiHttpRequest> m_api_request;
    HttpProxyServiceTunnel::Ptr m_tunnel;
    LinkClock::Ptr m_p2p_clock;
    P2PMaker m_p2p_maker;
    HttpProxyServiceP2P::Ptr m_p2p;
};

} // namespace ZVN
