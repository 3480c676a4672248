// The relay tunnel start-up of one agent: the link information fetched once
// the relay link has started ("cloud_p2p_config_loop_task"), handed to the
// agent's P2P start-up, and with start type 0 the tunnel from a loopback port
// to the NAS's HTTP port, offered to the link decision while it is up.
//
// Owned by the proxy service, which made the parts it is given; the task
// and the tunnel's callbacks hold weak references only.
//
// Threading: init, stop and the notices run on the host's calling thread,
// the task's steps where the cloud client completes them; the relay-tunnel
// service is guarded by a mutex, the counters are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Thread/AsyncLoopTask.h"
#include "api/ApiHttpRequest.h"
#include "api/LinkInfo.h"
#include "httpproxy/HttpProxyContext.h"
#include "interface/ZVLinkType.h"
#include "linkdecision/LinkDecision.h"
#include "pgp2p/PgHttpProxyService.h"

namespace ZVN {

class HttpForwardMgr;
class HttpProxyServiceP2P;

class HttpProxyServiceTunnel : public std::enable_shared_from_this<HttpProxyServiceTunnel> {
public:
    using Ptr = std::shared_ptr<HttpProxyServiceTunnel>;

    HttpProxyServiceTunnel(std::weak_ptr<HttpProxyContext> context,
                           std::shared_ptr<HttpForwardMgr> forwardMgr,
                           std::shared_ptr<LinkDecision> linkDecision, std::shared_ptr<ApiHttpRequest> api);

    // Sets the context's local id and makes the task and the relay-tunnel
    // service; once, after construction.
    void init();
    // The P2P start-up that link information goes to.
    void setP2P(std::weak_ptr<HttpProxyServiceP2P> p2p) { m_p2p = std::move(p2p); }
    // Stops the tunnel and cancels the task.
    void stop();
    // The network or the application's status changed.
    void statusChange();
    // A link's start-up has finished: the task starts.
    void startLinkInit(ZVLINKTYPE type);
    // Starts the tunnel of a link information with start type 0.
    void startPGP2PServer(const LinkInfo &info);
    // Cancels the task / starts it again with a fresh failure count.
    void cancelCloudConfig();
    void restartCloudConfig();

    std::shared_ptr<PgHttpProxyService> pgService() const;
    // Between failed link-information requests (60000 ms; tests shorten it).
    void setCloudConfigRetryMs(uint64_t ms) { m_cloud_config_retry_ms = ms; }
    bool isCloudConfigRunning() const;

private:
    void cloudConfigStep(const toolkit::AsyncLoopTask::DoneCallback &done);

    std::weak_ptr<HttpProxyContext> m_context;
    std::shared_ptr<HttpForwardMgr> m_forward_mgr;
    std::shared_ptr<LinkDecision> m_link_decision;
    std::shared_ptr<ApiHttpRequest> m_api_request;
    std::weak_ptr<HttpProxyServiceP2P> m_p2p;
    mutable std::mutex m_pg_mutex; // m_pg_service, cleared by stop while tasks read it
    std::shared_ptr<PgHttpProxyService> m_pg_service;
    toolkit::AsyncLoopTask::Ptr m_cloud_config_task;
    std::atomic<int> m_cloud_config_fail_count{0};
    std::atomic<uint64_t> m_cloud_config_retry_ms{60000};
};

} // namespace ZVN
