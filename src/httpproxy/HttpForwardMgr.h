// The per-agent link manager between the proxy sessions and the links to the
// NAS: hands out a forwarding client for the link the link decision prefers,
// keeps the link hosts and link objects, and runs the checks that offer and
// withdraw links: the NAS-information fetch that names the relay host, the
// relay heartbeat, the local heartbeat of a LAN agent and the P2P heartbeat.
// It is itself the P2P link object and hears the QUIC connection's events.
//
// Threading: create and the host getters run on the session pollers, init on
// the poller the service posts it to, the task steps on work pollers and
// their replies on the cloud client's pollers, the connection events on the
// connection's poller; the hosts are guarded by one mutex. Must be owned by a
// shared pointer before init, addLink(4) or setQuicConnect.
#pragma once

#include <atomic>
#include <functional>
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
#include "linkdecision/LinkDecision.h"
#include "link/ZVUDPConnection.h"

namespace ZVN {

class HttpForwardMgr : public ZVUDPConnectionNotify,
                       public XQuicLinkInterface,
                       public std::enable_shared_from_this<HttpForwardMgr> {
public:
    using Ptr = std::shared_ptr<HttpForwardMgr>;
    // Makes the client of one request over the P2P link's QUIC connection.
    using P2PClientMaker = std::function<std::shared_ptr<HttpProxyClientInterface>(
        const std::weak_ptr<ZVUDPConnection> &connection, const std::string &tag, const std::string &host,
        const std::weak_ptr<ZVLinkStatisticsInterface> &stats, const std::weak_ptr<HttpProxyContext> &context,
        const std::shared_ptr<toolkit::EventPoller> &poller)>;

    static constexpr uint64_t kNasInfoRetryMs = 5000;
    // Between relay heartbeats while they fail, and between local heartbeats.
    static constexpr uint64_t kHeartRetryMs = 1000;
    static constexpr float kZvlinkHeartTimeout = 6.0f;
    static constexpr float kVlanHeartTimeout = 5.0f;
    static constexpr float kNetCheckTimeout = 3.0f;

    HttpForwardMgr(std::weak_ptr<HttpProxyContext> context, std::shared_ptr<LinkDecision> decision,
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
    // Re-checks a link (2 relay, 4 P2P); the delay has no effect.
    void startLinkCheck(ZVLINKTYPE type, int delayMs) const;
    // Ends the tasks for good; an init still queued then does nothing. Any
    // thread.
    void stop();
    // Whether the task of that name runs ("nas_info_loop_task",
    // "zvlink_heart_loop_task", "vlan_heart_loop_task", "p2p_heart_loop_task").
    bool isTaskRunning(const std::string &name) const;

    // Takes the P2P link's QUIC connection: hears its events and starts its
    // key check. False, the connection not kept, when it cannot start.
    bool setQuicConnect(std::weak_ptr<ZVUDPConnection> connection);
    void onConnect() override;
    void onClose() override;
    void onAuth(P2PAuthResult result) override;
    // The QUIC connection's figures; all 0 without one.
    ZVConnectionStats getConStatus() override;
    // How requests over the P2P link get their client; without one the P2P
    // link serves no request and the relay stands in.
    void setP2PClientMaker(P2PClientMaker maker);

private:
    bool isLiveLink(ZVLINKTYPE type) const;
    void addLink(ZVLINKTYPE type);
    toolkit::AsyncLoopTask::Ptr task(const std::string &name) const;
    void initVlanLink();
    void onNasInfo(const ApiResult &result, const NodeInfo &info);
    void zvlinkHeartStep(const toolkit::AsyncLoopTask::DoneCallback &done);
    void vlanHeartStep(const toolkit::AsyncLoopTask::DoneCallback &done);
    void p2pHeartStep(const toolkit::AsyncLoopTask::DoneCallback &done);
    // After a failed P2P heartbeat: withdraws link 4, tells the service and
    // checks whether the relay host answers.
    void p2pHeartFailed();
    void checkNetwork();
    // The P2P connection when it is there and live.
    std::shared_ptr<ZVUDPConnection> liveConnection() const;

    std::atomic<int> m_proxy_id{-1};
    NodeInfo m_node_info;
    AgentConfig m_config;
    std::weak_ptr<ZVUDPConnection> m_con;
    std::weak_ptr<HttpProxyContext> m_context;
    std::shared_ptr<LinkDecision> m_link_decision;
    ZVLinkInterfaceImpl::Ptr m_zvlink;
    LocalInterfaceImpl::Ptr m_local_link;
    DDNSLinkInterfaceImpl::Ptr m_ddns_link;
    // What the P2P link's clients count on: not the relay's totals, which
    // judge the relay alone.
    XQuicLinkInterfaceImpl::Ptr m_p2p_stats;
    mutable std::mutex m_mutex; // hosts, node information, link objects, tasks, connection
    std::string m_zvlink_host;
    std::string m_vlan_host;
    std::string m_ddns_host;
    std::string m_p2p_host = "127.0.0.1";
    std::shared_ptr<ApiHttpRequest> m_api_request;
    std::atomic<int> m_zvlink_node_change_cnt{0};
    toolkit::AsyncLoopTask::Ptr m_p2p_heart_task;
    toolkit::AsyncLoopTask::Ptr m_nas_info_task;
    toolkit::AsyncLoopTask::Ptr m_zvlink_heart_task;
    toolkit::AsyncLoopTask::Ptr m_vlan_heart_task;
    std::atomic<int> m_p2p_fail_cnt{0};
    std::atomic<bool> m_stopped{false};
    // The local heartbeat is failing: event -2 went out for this streak.
    std::atomic<bool> m_vlan_failing{false};
    P2PClientMaker m_p2p_client_maker;
};

} // namespace ZVN
