// The per-agent link manager between the proxy sessions and the links to the
// NAS: hands out a forwarding client for the current link, keeps the link
// hosts and link objects, and runs the NAS-information fetch that names the
// relay host.
//
// Threading: create and the host getters run on the session pollers, init on
// the poller the service posts it to, the task steps on work pollers; the
// hosts are guarded by one mutex. Must be owned by a shared pointer before
// init.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "Http/Parser.h"
#include "Poller/EventPoller.h"
#include "Thread/AsyncLoopTask.h"
#include "api/ApiHttpRequest.h"
#include "api/NodeInfo.h"
#include "httpproxy/HttpLinkTracer.h"
#include "httpproxy/HttpProxyClientInterface.h"
#include "httpproxy/HttpProxyContext.h"
#include "interface/AgentConfig.h"
#include "linkdecision/CurrentLink.h"

namespace ZVN {

class HttpForwardMgr : public std::enable_shared_from_this<HttpForwardMgr> {
public:
    using Ptr = std::shared_ptr<HttpForwardMgr>;
    // Between failed NAS-information fetches.
    static constexpr uint64_t kNasInfoRetryMs = 5000;

    HttpForwardMgr(std::weak_ptr<HttpProxyContext> context, std::shared_ptr<CurrentLink> decision,
                   const std::shared_ptr<ApiHttpRequest> &api);

    // Makes the link objects and tasks and starts the link of the
    // configuration's linkType (1 local, 2 relay; else event -1).
    void init(const AgentConfig &config);

    // A client for the current link on poller, or empty when there is none.
    std::shared_ptr<HttpProxyClientInterface> create(const p2sp::Parser &request,
                                                     const std::shared_ptr<toolkit::EventPoller> &poller,
                                                     const std::string &tag);

    std::string getLinkHost(ZVLINKTYPE type) const;
    void setLinkHost(ZVLINKTYPE type, const std::string &host);
    // "127.0.0.1:<proxy port>"; empty when the service is gone.
    std::string getLocalHost() const;
    ZVLINKTYPE getCurrentLink() const;
    int getProxyId() const { return m_proxy_id; }
    int getP2PFailCnt() const { return m_p2p_fail_cnt; }
    void setP2PFailCnt(int count) { m_p2p_fail_cnt = count; }
    int getZvlinkNodeChangeCnt() const { return m_zvlink_node_change_cnt; }
    // The relay domain of the last NAS information (":port" included).
    std::string getRelayDomain() const;
    // Re-checks a link; the delay has no effect.
    void startLinkCheck(ZVLINKTYPE type, int delayMs) const;
    // Ends the tasks for good; an init still queued then does nothing. Any
    // thread.
    void stop();
    bool isNasInfoRunning() const;

private:
    void initVlanLink();
    void onNasInfo(const ApiResult &result, const NodeInfo &info);

    std::atomic<int> m_proxy_id{-1};
    NodeInfo m_node_info;
    AgentConfig m_config;
    std::weak_ptr<HttpProxyContext> m_context;
    std::shared_ptr<CurrentLink> m_link_decision;
    ZVLinkInterfaceImpl::Ptr m_zvlink;
    LocalInterfaceImpl::Ptr m_local_link;
    DDNSLinkInterfaceImpl::Ptr m_ddns_link;
    mutable std::mutex m_mutex; // hosts, node information, link objects
    std::string m_zvlink_host;
    std::string m_vlan_host;
    std::string m_ddns_host;
    std::string m_p2p_host = "127.0.0.1";
    std::shared_ptr<ApiHttpRequest> m_api_request;
    std::atomic<int> m_zvlink_node_change_cnt{0};
    toolkit::AsyncLoopTask::Ptr m_nas_info_task;
    std::atomic<int> m_p2p_fail_cnt{0};
    std::atomic<bool> m_stopped{false};
};

} // namespace ZVN
