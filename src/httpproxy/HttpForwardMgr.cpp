#include "httpproxy/HttpForwardMgr.h"

#include <arpa/inet.h>

#include "Util/SpdLogStream.h"
#include "httpproxy/HttpProxyClientImp.h"
#include "httpproxy/HttpProxyEventMgr.h"

namespace ZVN {

HttpForwardMgr::HttpForwardMgr(std::weak_ptr<HttpProxyContext> context, std::shared_ptr<CurrentLink> decision,
                               const std::shared_ptr<ApiHttpRequest> &api)
    : m_context(std::move(context)), m_link_decision(std::move(decision)), m_api_request(api) {}

void HttpForwardMgr::init(const AgentConfig &config) {
    if (m_stopped) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_zvlink = std::make_shared<ZVLinkInterfaceImpl>();
        m_local_link = std::make_shared<LocalInterfaceImpl>();
        m_ddns_link = std::make_shared<DDNSLinkInterfaceImpl>();
        m_config = config;
    }
    if (auto context = m_context.lock()) {
        m_proxy_id = context->agent_index.load();
    }
    std::weak_ptr<HttpForwardMgr> weak_self = shared_from_this();
    auto nas_info_task = toolkit::AsyncLoopTask::Create(
        "nas_info_loop_task", [weak_self](toolkit::AsyncLoopTask::DoneCallback done) {
            auto self = weak_self.lock();
            if (!self || !self->m_api_request) {
                done(false, 0);
                return;
            }
            std::string alias;
            {
                std::lock_guard<std::mutex> lock(self->m_mutex);
                alias = self->m_config.zvlinkId;
            }
            bool started = self->m_api_request->getNasNetinfo(
                alias, [weak_self, done](const ApiResult &result, NodeInfo &info) {
                    auto self = weak_self.lock();
                    if (!self) {
                        done(false, 0);
                        return;
                    }
                    if (result.getCode() != 0) {
                        done(true, kNasInfoRetryMs);
                    } else {
                        done(false, 0);
                    }
                    self->onNasInfo(result, info);
                });
            if (!started) {
                done(true, kNasInfoRetryMs);
            }
        });

    toolkit::AsyncLoopTask::Ptr task;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped) {
            return;
        }
        m_nas_info_task = nas_info_task;
        task = nas_info_task;
    }
    switch (config.linkType) {
    case ZVLINK_LOCAL:
        initVlanLink();
        break;
    case ZVLINK_RELAY:
        WarnL << "开始初始化Zvlink";
        task->start();
        if (m_stopped) {
            // stop() came between the check above and the start.
            task->cancel();
        }
        break;
    default:
        HttpProxyEventMgr::getInstance().postAgentJsonEvent(m_proxy_id, -1, "input address err");
        break;
    }
}

void HttpForwardMgr::onNasInfo(const ApiResult &result, const NodeInfo &info) {
    if (result.getCode() != 0) {
        HttpProxyEventMgr::getInstance().postAgentJsonEvent(m_proxy_id, -2, result.getMessage());
        WarnL << "获取Nas信息失败";
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_node_info = info;
        m_zvlink_host = info.alias + "." + info.relayDomain;
        m_p2p_host = "127.0.0.1:" + std::to_string(info.netInfo.httpPort);
    }
    InfoL << "relay host " << info.alias << "." << info.relayDomain;
    if (auto context = m_context.lock()) {
        context->linkInitCompleted(ZVLINK_RELAY);
    }
}

void HttpForwardMgr::initVlanLink() {
    std::string host;
    int port = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        host = m_config.vlanHost;
        port = m_config.vlanPort;
    }
    if (host.empty()) {
        HttpProxyEventMgr::getInstance().postAgentJsonEvent(m_proxy_id, -1, "vlan addr invalid");
    }
    auto context = m_context.lock();
    if (!context) {
        return;
    }
    auto config = context->getAgentConfig();
    host = config.vlanHost;
    port = config.vlanPort;
    // An IPv6 literal needs its brackets in a URL and before a port.
    in6_addr v6;
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        host = "[" + host + "]";
    }
    std::string vlan = (port <= 0 || port == 80) ? host : host + ":" + std::to_string(port);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vlan_host = vlan;
}

std::shared_ptr<HttpProxyClientInterface>
HttpForwardMgr::create(const p2sp::Parser &request, const std::shared_ptr<toolkit::EventPoller> &poller,
                       const std::string &tag) {
    (void)request;
    ZVLINKTYPE type = getCurrentLink();
    std::string host;
    std::weak_ptr<ZVLinkStatisticsInterface> stats;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (type == ZVLINK_NONE) {
            if (m_zvlink_host.empty()) {
                return nullptr;
            }
            type = ZVLINK_RELAY;
        }
        if (type == ZVLINK_PG_TUNNEL) {
            // The tunnel's traffic does not pass the proxy.
            type = ZVLINK_RELAY;
        }
        switch (type) {
        case ZVLINK_LOCAL:
            host = m_vlan_host;
            stats = m_local_link;
            break;
        case ZVLINK_RELAY:
            host = m_zvlink_host;
            stats = m_zvlink;
            break;
        case ZVLINK_DDNS:
            host = m_ddns_host;
            stats = m_ddns_link;
            break;
        case ZVLINK_P2P:
            WarnL << "P2P link selected but xquic connection not ready";
            return nullptr;
        default:
            return nullptr;
        }
    }
    auto context = m_context.lock();
    if (!context || host.empty()) {
        return nullptr;
    }
    const bool tls = type != ZVLINK_LOCAL;
    context->setLinkTarget(&host, type == ZVLINK_RELAY);
    return std::make_shared<HttpProxyClientImp>(type, tag, host, tls, stats, m_context, poller);
}

std::string HttpForwardMgr::getLinkHost(ZVLINKTYPE type) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (type) {
    case ZVLINK_LOCAL:
        return m_vlan_host;
    case ZVLINK_RELAY:
        return m_zvlink_host;
    case ZVLINK_DDNS:
        return m_ddns_host;
    case ZVLINK_P2P:
        return m_p2p_host;
    default:
        WarnL << "不支持的链路类型";
        return std::string();
    }
}

void HttpForwardMgr::setLinkHost(ZVLINKTYPE type, const std::string &host) {
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (type) {
    case ZVLINK_LOCAL:
        m_vlan_host = host;
        break;
    case ZVLINK_RELAY:
        ++m_zvlink_node_change_cnt;
        m_zvlink_host = host;
        break;
    case ZVLINK_DDNS:
        m_ddns_host = host;
        break;
    default:
        WarnL << "不支持的链路类型";
        break;
    }
}

void HttpForwardMgr::stop() {
    toolkit::AsyncLoopTask::Ptr task;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
        task = m_nas_info_task;
    }
    if (task) {
        task->cancel();
    }
}

bool HttpForwardMgr::isNasInfoRunning() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nas_info_task && m_nas_info_task->isRunning();
}

std::string HttpForwardMgr::getRelayDomain() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_node_info.relayDomain;
}

std::string HttpForwardMgr::getLocalHost() const {
    auto context = m_context.lock();
    if (!context) {
        return std::string();
    }
    return "127.0.0.1:" + std::to_string(context->agent_port.load());
}

ZVLINKTYPE HttpForwardMgr::getCurrentLink() const {
    return m_link_decision ? m_link_decision->getLinkType() : ZVLINK_NONE;
}

void HttpForwardMgr::startLinkCheck(ZVLINKTYPE type, int delayMs) const {
    (void)delayMs;
    switch (type) {
    case ZVLINK_RELAY:
        // The relay heartbeat comes with the link decision; nothing to re-check yet.
        DebugL << "relay link check requested";
        break;
    case ZVLINK_P2P:
        break;
    default:
        WarnL << "unsupported link type task " << static_cast<int>(type);
        break;
    }
}

} // namespace ZVN
