// The agent's own P2P link: once a link information with start type 1 came,
// the gateway centre is prepared, the access configuration and the NAS's SDK
// information are fetched ("config_loop_task", every 30000 ms until it
// succeeds), the P2P logic is created and connect attempts are scheduled
// ("p2p_conn_task", a check every 2000 ms); a punched link's QUIC connection
// goes to the forward manager, and hole-punch and congestion results go to
// the data centre.
//
// Time and deferred work go through a LinkClock so that tests drive them;
// the cloud, gateway and P2P logic calls are virtual for the same reason.
// What it needs of the agent it reaches through P2PStartupHost, held weakly;
// every deferred task holds a weak reference only.
//
// Threading: any thread; the state is guarded by one mutex, never held
// while calling out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/ApiComData.h"
#include "api/GatewayCenterConfig.h"
#include "api/LinkInfo.h"
#include "api/P2PAccessConfig.h"
#include "httpproxy/HttpProxyContext.h"
#include "httpproxy/P2PStartupHost.h"
#include "linkdecision/LinkClock.h"
#include "p2p/P2PRecords.h"
#include "p2p/logic/P2PLogic.h"
#include "link/ZVUDPConnection.h"

class ApiGatewayCenter;
class ApiAccessConfig;

namespace p2sp {
class P2PLogicManager;
}

namespace ZVN {

class ApiComHttp;

class HttpProxyServiceP2P : public std::enable_shared_from_this<HttpProxyServiceP2P> {
public:
    using Ptr = std::shared_ptr<HttpProxyServiceP2P>;
    using EventHandler = std::function<void(const p2sp::P2PLogicEvent &)>;

    static constexpr uint64_t kConfigRetryMs = 30000;
    static constexpr uint64_t kConnectCheckMs = 2000;
    static constexpr int64_t kFirstFailDelayMs = 30000;
    static constexpr int64_t kSuspendMs = 3000000;
    static constexpr uint64_t kRefreshDelayMs = 60000;
    static constexpr int64_t kMinHoleReportDelayMs = 10000;
    static constexpr const char *kPlatform = "Windows";
    static constexpr const char *kSdkVersion = "V2.3.6-2026080718";

    HttpProxyServiceP2P(LinkClock::Ptr clock, std::weak_ptr<P2PStartupHost> host);
    virtual ~HttpProxyServiceP2P();

    // Link information (step B): the logic's configuration from it. True
    // when it was the awaited refresh, which then restarts the P2P server
    // and ends the handling of that information.
    bool onLinkInfo(const LinkInfo &info, const std::string &localId);
    // Start type 1: prepares the gateway centre once until stop.
    void onStartTypeP2P();

    bool prepareP2pServer();
    void startP2PServer();
    void startP2PConnect(int64_t delayMs);
    void p2pConStatusChange(bool connected, P2P_STATUS_CODE code);
    void p2pReportHandle(const p2sp::P2PLogicEvent &event);
    void p2pTransportCongestion(bool congested);
    void pgTransportCongestion(int sendBw, int recvBw, int localSendBufUse, int peerSendBufUse);
    // Network change and application status change while P2P is unused:
    // the connect is re-armed after delayMs.
    void rearmConnect(int64_t delayMs);
    // A logic exists and its link is not in use: no QUIC connection is held
    // or the current link (currentLink) is not the P2P one.
    bool isUnused(int currentLink) const;
    // setNetworkIpaddr: the logic's local addresses.
    void setNetworkAddress(const std::string &ipv4, const std::string &ipv6);
    void onP2PEvent(const p2sp::P2PLogicEvent &event);
    // stopAgent: drops the logic and the connection, cancels every task.
    void stop();

    bool isPrepared() const { return m_p2p_prepared; }
    bool hasLogic() const;
    bool isConnectPending() const { return m_p2p_connect_pending; }
    int64_t connectDueMs() const { return m_p2p_connect_due_ms; }
    int failCount() const { return m_p2p_fail_count; }
    p2sp::P2PLogicConfig logicConfig() const;
    std::shared_ptr<ZVUDPConnection> quicConnection() const;

protected:
    // The gateway centre of step D; false when it cannot start.
    virtual bool initGateway(const GatewayCenterConfig &config);
    // Step E's chain: calls done once with the access configuration and the
    // NAS's SDK information when ok.
    virtual void fetchConfig(std::function<void(bool ok, const P2PAccessConfig &, const SDKInfo &)> done);
    virtual p2sp::P2PLogic::Ptr createLogic(const p2sp::P2PLogicConfig &config, const P2PAccessConfig &access,
                                            EventHandler handler);
    virtual void sendHoleReport(const std::vector<P2PHolePunchingData> &rows);
    virtual void sendCongestion(const P2PCongestionData &data, bool relayTunnel);

private:
    void configStep();
    void connectCheck();
    // ptype 2 the P2P link, 1 the relay tunnel; sent only when not muted.
    void reportCongestion(int ptype, int sendBw, int recvBw, int localUse, int peerUse, int rtt);
    // A cancellable delayed task on the clock; returns its flag.
    std::shared_ptr<std::atomic<bool>> arm(uint64_t ms, std::function<void(HttpProxyServiceP2P &)> fn);
    static void cancel(std::shared_ptr<std::atomic<bool>> &flag);

    LinkClock::Ptr m_clock;
    std::weak_ptr<P2PStartupHost> m_host;
    mutable std::mutex m_mutex;
    p2sp::P2PLogicConfig m_config;
    P2PAccessConfig m_access_config;
    SDKInfo m_nas_sdk_info;
    LinkInfo m_link_info;
    p2sp::P2PLogic::Ptr m_p2p_logic;
    std::shared_ptr<ZVUDPConnection> m_quic_conn;
    std::shared_ptr<std::atomic<bool>> m_p2p_connect_timer;
    std::shared_ptr<std::atomic<bool>> m_hole_report_timer;
    std::shared_ptr<std::atomic<bool>> m_config_timer;
    std::shared_ptr<std::atomic<bool>> m_refresh_timer;
    std::atomic<bool> m_p2p_prepared{false};
    std::atomic<bool> m_p2p_config_refresh{false};
    std::atomic<bool> m_p2p_connect_pending{false};
    std::atomic<int64_t> m_p2p_connect_due_ms{0};
    std::atomic<int> m_p2p_fail_count{0};
    std::atomic<bool> m_hole_report_pending{true};
    std::atomic<bool> m_stopped{false};

    // The real clients, made on first use.
    std::shared_ptr<ApiGatewayCenter> m_gateway_center;
    std::shared_ptr<ApiComHttp> m_com_http;
    std::shared_ptr<ApiAccessConfig> m_api_access;
    std::shared_ptr<p2sp::P2PLogicManager> m_logic_manager;
};

} // namespace ZVN
