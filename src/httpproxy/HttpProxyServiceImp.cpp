/*
 * Puts one agent together and passes calls between its parts: the link decision, the forward
 * manager, the tunnel and the P2P start-up. init builds them and must run before startAgent, which
 * opens a loopback listener and then starts the forward manager on a poller. The parts hold the
 * service through weak references, so they do not keep it alive. context_mutex guards the
 * configuration and m_servers_mutex the map from port to listener; neither is held while a
 * listener is opened or closed.
 */
#include "httpproxy/HttpProxyServiceImp.h"

#include <exception>
#include <vector>

#include "Poller/EventPollerPool.h"
#include "Thread/WorkThreadPool.h"
#include "Util/SpdLogStream.h"
#include "httpproxy/HttpForwardMgr.h"
#include "httpproxy/HttpProxy.h"
#include "httpproxy/HttpProxyEventMgr.h"
#include "httpproxy/XquicProxyClientImp.h"
#include "statistics/StatisticsManager.h"

namespace ZVN {

namespace {

// Process-wide agent ids: the first agent gets 1, ids are never reused.
std::atomic<int> s_agent_index{1};

constexpr const char *kPlatform = "Windows";

} // namespace

HttpProxyServiceImp::~HttpProxyServiceImp() {
    InfoL << "HttpProxyServiceImp::~HttpProxyServiceImp";
    if (m_link_decision) {
        m_link_decision->release();
    }
}

// The order matters: the API request object goes to the link decision, the forward manager and the
// tunnel, the link decision goes to the latter two, and initP2P uses m_tunnel without a null test.
// The service must already be owned by a shared_ptr, or shared_from_this throws.
int HttpProxyServiceImp::init() {
    agent_index = s_agent_index.fetch_add(1);
    m_api_request = std::make_shared<ApiHttpRequest>();
    m_proxy_statistics = p2sp::StatisticsManager::getInstance().createProxyStatistics(agent_index);
    std::weak_ptr<HttpProxyServiceImp> weak_self = shared_from_this();
    std::weak_ptr<HttpProxyContext> context = std::static_pointer_cast<HttpProxyContext>(shared_from_this());
    m_link_decision = std::make_shared<LinkDecision>();
    LinkDecisionParam param = getLinkParam();
    // Copied for the callback, which can then name the agent even when the service has gone.
    const int agent = agent_index;
    m_link_decision->init(context, m_api_request, toolkit::EventPollerPool::Instance().getPoller(true), param,
                          [weak_self, agent](ZVLINKTYPE type, unsigned int port) {
                              onLinkChosen(weak_self, agent, type, port);
                          });
    m_forward_mgr = std::make_shared<HttpForwardMgr>(context, m_link_decision, m_api_request);
    m_tunnel =
        std::make_shared<HttpProxyServiceTunnel>(context, m_forward_mgr, m_link_decision, m_api_request);
    m_tunnel->init();
    initP2P();
    return 0;
}

void HttpProxyServiceImp::initP2P() {
    // A clock or maker set beforehand takes precedence over the standard one. The P2P start-up
    // sees this service only as its P2PStartupHost.
    auto clock = m_p2p_clock
                     ? m_p2p_clock
                     : std::make_shared<PollerLinkClock>(toolkit::WorkThreadPool::Instance().getPoller());
    std::weak_ptr<P2PStartupHost> host = std::static_pointer_cast<P2PStartupHost>(shared_from_this());
    m_p2p = m_p2p_maker ? m_p2p_maker(clock, host) : std::make_shared<HttpProxyServiceP2P>(clock, host);
    m_tunnel->setP2P(m_p2p);
    if (m_forward_mgr) {
        m_forward_mgr->setP2PClientMaker(&XquicProxyClientImp::create);
    }
}

// Static, with a weak reference, because the choice may be reported after the service has gone.
// The event is posted even then, with an empty host.
void HttpProxyServiceImp::onLinkChosen(const std::weak_ptr<HttpProxyServiceImp> &weak_self, int agent,
                                       ZVLINKTYPE type, unsigned int port) {
    std::string host;
    if (auto self = weak_self.lock()) {
        if (auto mgr = self->m_forward_mgr) {
            switch (type) {
            case ZVLINK_RELAY:
            case ZVLINK_P2P:
            case ZVLINK_PG_TUNNEL:
                // The P2P link and the relay tunnel are reported under the relay's host name, not
                // one of their own.
                host = "https://" + mgr->getLinkHost(ZVLINK_RELAY);
                break;
            case ZVLINK_DDNS:
                host = "https://" + mgr->getLinkHost(ZVLINK_DDNS);
                break;
            default:
                host = "http://" + mgr->getLinkHost(type);
                break;
            }
        }
    }
    // The pairs are named variables because postAgentJsonArgsEvent takes them by non-const
    // reference, to which a temporary does not bind.
    std::pair<const char *, ZVLINKTYPE> type_pair("type", type);
    std::pair<const char *, unsigned int> port_pair("port", port);
    std::pair<const char *, std::string> host_pair("host", host);
    HttpProxyEventMgr::getInstance().postAgentJsonArgsEvent(agent, 6, type_pair, port_pair, host_pair);
}

// Returns before the forward manager is initialised, since that is only queued here. The result -1
// thus covers a listener that could not be opened or a task that could not be queued, not a
// failure inside the manager's init.
int HttpProxyServiceImp::startAgent(const AgentConfig &config) {
    {
        std::lock_guard<std::mutex> lock(context_mutex);
        agent_config = config;
    }
    // Two empty values leave the API request's present token in place, unlike setLoginToken, which
    // passes on whatever it gets.
    if ((!config.nasToken.empty() || !config.nasPublicRsa.empty()) && m_api_request) {
        m_api_request->setToken(config.nasToken, config.nasPublicRsa, kPlatform);
    }
    try {
        // Comes before the manager's init is queued, so agent_port is already set when that task
        // runs.
        startHttpService();
        std::weak_ptr<HttpForwardMgr> weak_mgr = m_forward_mgr;
        toolkit::EventPollerPool::Instance().getPoller(true)->async(
            [weak_mgr, config]() {
                if (auto mgr = weak_mgr.lock()) {
                    mgr->init(config);
                }
            },
            false);
    } catch (const std::exception &ex) {
        ErrorL << ex.what();
        return -1;
    } catch (...) {
        return -1;
    }
    return agent_index;
}

std::shared_ptr<toolkit::TcpServer> HttpProxyServiceImp::listenHttp(uint16_t port) {
    auto server = std::make_shared<toolkit::TcpServer>();
    std::weak_ptr<HttpProxyServiceImp> weak_self = shared_from_this();
    server->start<HttpProxy>(port, "127.0.0.1", 200, [weak_self](std::shared_ptr<HttpProxy> &session) {
        auto self = weak_self.lock();
        if (!self) {
            return;
        }
        // Each new session shares the agent's forward manager and statistics. They are set as the
        // session is made; if the service has gone, the session gets neither.
        session->setHttpForwardMgr(self->m_forward_mgr);
        session->setQssStatisticsMgr(self->m_proxy_statistics);
    });
    return server;
}

void HttpProxyServiceImp::startHttpService() {
    // Port 0 lets the system pick a free port. The real number is read back and becomes both
    // agent_port and the key in m_servers, before the host is told that the proxy listens.
    auto server = listenHttp(0);
    agent_port = server->getPort();
    {
        std::lock_guard<std::mutex> lock(m_servers_mutex);
        m_servers[agent_port] = server;
    }
    HttpProxyEventMgr::getInstance().postAgentJsonEvent(agent_index, 0, "success");
}

// Closes and reopens each listener under its old number, so agent_port and the addresses clients
// already use stay valid. The ports are copied first because the loop changes the map and must not
// hold the lock while it waits for the pollers.
void HttpProxyServiceImp::restartHttpService() {
    std::vector<int> ports;
    {
        std::lock_guard<std::mutex> lock(m_servers_mutex);
        for (const auto &entry : m_servers) {
            ports.push_back(entry.first);
        }
    }
    for (int port : ports) {
        std::shared_ptr<toolkit::TcpServer> old;
        {
            std::lock_guard<std::mutex> lock(m_servers_mutex);
            auto it = m_servers.find(port);
            if (it == m_servers.end()) {
                continue; // the agent stopped meanwhile
            }
            // Moved out under the lock but released after it, so closing the listener does not
            // hold up other users of the map.
            old = std::move(it->second);
            m_servers.erase(it);
        }
        old.reset();
        // The listener and its clones close on their pollers, each step posted
        // there; the port is free once every poller has run what came before,
        // twice (a close there may post one more step).
        for (int round = 0; round < 2; ++round) {
            toolkit::EventPollerPool::Instance().for_each(
                [](const toolkit::TaskExecutor::Ptr &executor) { executor->sync([] {}); });
        }
        auto server = listenHttp(static_cast<uint16_t>(port));
        {
            std::lock_guard<std::mutex> lock(m_servers_mutex);
            m_servers[port] = std::move(server);
        }
        WarnL << "HttpProxy restart port " << port;
    }
}

int HttpProxyServiceImp::startAgentP2P(const std::string &) {
    return 0;
}

int HttpProxyServiceImp::stopAgent() {
    std::map<int, std::shared_ptr<toolkit::TcpServer>> servers;
    {
        std::lock_guard<std::mutex> lock(m_servers_mutex);
        // After the swap a concurrent restartHttpService no longer finds its remaining ports and
        // skips them. A second stopAgent finds an empty map and only calls stop on the parts
        // again.
        servers.swap(m_servers);
    }
    // The listeners close when their last reference goes, here.
    servers.clear();
    // No link task runs after the agent stopped; the forward manager itself
    // stays until the service goes.
    if (m_forward_mgr) {
        m_forward_mgr->stop();
    }
    if (m_tunnel) {
        m_tunnel->stop();
    }
    if (m_p2p) {
        m_p2p->stop();
    }
    return 0;
}

// The answer depends on the link in use: with the relay tunnel chosen it is the tunnel's port,
// with any other link, or none, the local proxy's. It can therefore change while the agent runs.
int HttpProxyServiceImp::getAgentPort() {
    if (getLinkType() == ZVLINK_PG_TUNNEL) {
        // The relay tunnel's own port; 0 without a tunnel.
        return getPgAgentPort();
    }
    return agent_port;
}

int HttpProxyServiceImp::getPgAgentPort() {
    // The local shared pointer keeps the tunnel service alive across both calls.
    auto pg = pgService();
    return pg && pg->hasTunnel() ? static_cast<int>(pg->getListenPort()) : 0;
}

int HttpProxyServiceImp::getLinkType() {
    return m_link_decision ? m_link_decision->getLinkType() : ZVLINK_NONE;
}

// Hands the end of a link's start-up on to the tunnel, which begins what follows. The null tests
// here and in the forwarding methods below cover calls that come before init has made the parts.
void HttpProxyServiceImp::linkInitCompleted(ZVLINKTYPE type) {
    InfoL << "link start-up finished: " << static_cast<int>(type);
    if (m_tunnel) {
        m_tunnel->startLinkInit(type);
    }
}

void HttpProxyServiceImp::p2pConStatusChange(bool connected, P2P_STATUS_CODE code) {
    if (m_p2p) {
        m_p2p->p2pConStatusChange(connected, code);
    }
}

void HttpProxyServiceImp::p2pTransportCongestion(bool congested) {
    if (m_p2p) {
        m_p2p->p2pTransportCongestion(congested);
    }
}

void HttpProxyServiceImp::pgTransportCongestion(int sendBw, int recvBw, int localSendBufUse,
                                                int peerSendBufUse) {
    if (m_p2p) {
        m_p2p->pgTransportCongestion(sendBw, recvBw, localSendBufUse, peerSendBufUse);
    }
}

// Empty until init has made the forward manager; the counters below give 0 in that case.
std::string HttpProxyServiceImp::getRelayHost() {
    return m_forward_mgr ? m_forward_mgr->getLinkHost(ZVLINK_RELAY) : std::string();
}

int HttpProxyServiceImp::getZvlinkNodeChangeCnt() {
    return m_forward_mgr ? m_forward_mgr->getZvlinkNodeChangeCnt() : 0;
}

std::shared_ptr<PgHttpProxyService> HttpProxyServiceImp::pgService() const {
    return m_tunnel ? m_tunnel->pgService() : nullptr;
}

void HttpProxyServiceImp::setCloudConfigRetryMs(uint64_t ms) {
    if (m_tunnel) {
        m_tunnel->setCloudConfigRetryMs(ms);
    }
}

bool HttpProxyServiceImp::isCloudConfigRunning() const {
    return m_tunnel && m_tunnel->isCloudConfigRunning();
}

void HttpProxyServiceImp::tunnelStatusChange() {
    if (m_tunnel) {
        m_tunnel->statusChange();
    }
}

std::string HttpProxyServiceImp::p2pLinkHost() {
    return m_forward_mgr ? m_forward_mgr->getLinkHost(ZVLINK_P2P) : std::string();
}

int HttpProxyServiceImp::p2pFailCount() {
    return m_forward_mgr ? m_forward_mgr->getP2PFailCnt() : 0;
}

// False also when there is no forward manager yet to take the connection.
bool HttpProxyServiceImp::setQuicConnect(std::weak_ptr<ZVUDPConnection> con) {
    return m_forward_mgr && m_forward_mgr->setQuicConnect(std::move(con));
}

ZVConnectionStats HttpProxyServiceImp::conStatus() {
    return m_forward_mgr ? m_forward_mgr->getConStatus() : ZVConnectionStats();
}

// A snapshot for the P2P start-up. present says only that a tunnel service exists; up says that
// its link stands. Without a service the remaining fields keep their defaults. The values are read
// one by one, so they need not belong to the same instant.
P2PStartupHost::TunnelState HttpProxyServiceImp::tunnelState() {
    TunnelState state;
    if (auto pg = pgService()) {
        state.present = true;
        state.up = pg->getLinkState() == PG_LINK_UP;
        state.poleTime = pg->getPoleTime();
        state.ipVersion = pg->getIpVersion();
    }
    return state;
}

void HttpProxyServiceImp::startPGP2PServer(const LinkInfo &info) {
    if (m_tunnel) {
        m_tunnel->startPGP2PServer(info);
    }
}

void HttpProxyServiceImp::cancelCloudConfig() {
    if (m_tunnel) {
        m_tunnel->cancelCloudConfig();
    }
}

void HttpProxyServiceImp::restartCloudConfig() {
    if (m_tunnel) {
        m_tunnel->restartCloudConfig();
    }
}

// Replaced as a whole under the lock, so getAccessConfig and getP2PLinkStrategy see either the old
// configuration or the new one, never a mixture.
void HttpProxyServiceImp::setAccessConfig(const P2PAccessConfig &config) {
    std::lock_guard<std::mutex> lock(context_mutex);
    access_config = config;
}

std::string HttpProxyServiceImp::getAddress() const {
    std::lock_guard<std::mutex> lock(context_mutex);
    return agent_config.address;
}

// Updates both places that hold the token: the stored configuration, for later getAgentConfig
// calls, and the API request object. The lock is released before the second step. Empty values are
// passed on too and replace the old ones.
int HttpProxyServiceImp::setLoginToken(const std::string &token, const std::string &publicRsa) {
    {
        std::lock_guard<std::mutex> lock(context_mutex);
        agent_config.nasToken = token;
        agent_config.nasPublicRsa = publicRsa;
    }
    if (m_api_request) {
        m_api_request->setToken(token, publicRsa, kPlatform);
    }
    return 0;
}

int HttpProxyServiceImp::setNetworkIpaddr(const std::string &ip) {
    // The address is handed on, not stored.
    if (m_p2p) {
        // The caller gives one address; the second argument is "::", the unspecified IPv6 address.
        m_p2p->setNetworkAddress(ip, "::");
    }
    return 0;
}

// The failure count is cleared whatever link is in use, since failures on the old network say
// nothing about the new one. The link type is read again after netWorkChange, so the test below
// sees a change made during that call.
void HttpProxyServiceImp::onNetworkChange(NETWORKTYPE type) {
    WarnL << "onNetworkChange type=" << type << " getCurrentLink: " << getLinkType();
    tunnelStatusChange();
    if (m_forward_mgr) {
        m_forward_mgr->setP2PFailCnt(0);
    }
    if (m_link_decision) {
        m_link_decision->netWorkChange();
    }
    // A link in use is left alone: a new punch would replace it.
    if (m_p2p && m_p2p->isUnused(getLinkType())) {
        m_p2p->rearmConnect(5000);
    }
}

// Only status 1 is reported to the tunnel, but the P2P check runs for every status. With status 0
// and an unused P2P link, the failure count is cleared and the connection rearmed with 15000,
// while the tunnel hears nothing. If the link is in use, count and connection stay as they are.
void HttpProxyServiceImp::onStatusChange(APPSTATUSTYPE status) {
    WarnL << "onStatusChange status=" << status << " getCurrentLink: " << getLinkType();
    if (status == 1) {
        tunnelStatusChange();
        InfoL << "APP_TYPE: " << kPlatform;
    }
    if (m_p2p && m_p2p->isUnused(getLinkType())) {
        if (m_forward_mgr) {
            m_forward_mgr->setP2PFailCnt(0);
        }
        m_p2p->rearmConnect(15000);
    }
}

} // namespace ZVN
