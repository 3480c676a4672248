/*
 * Fetches the link information from the cloud in a retrying task and starts the link it describes.
 * cloudConfigStep makes one request; a good answer goes to the link decision, then into the shared
 * context, and last to the P2P start-up or to startPGP2PServer, depending on the start type. init
 * has to run first, because it makes the local id, the task and the tunnel service. stop empties
 * m_pg_service, and from then on startLinkInit starts no task and startPGP2PServer no tunnel.
 */
#include "httpproxy/HttpProxyServiceTunnel.h"

#include "Network/ZVSocketUtil.h"
#include "Poller/EventPollerPool.h"
#include "Util/SpdLogStream.h"
#include "crypto/UUIDGenerator.h"
#include "httpproxy/HttpForwardMgr.h"
#include "httpproxy/HttpProxyServiceP2P.h"
#include "interface/Config.h"
#include "pgp2p/PgTunnelSession.h"

namespace ZVN {

namespace {

// The failure that reaches this count ends the task: failures 1 to 4 ask for another round, the
// fifth does not. With the default wait of 60000 ms that is four waits, or four minutes, before it
// gives up.
constexpr int kMaxCloudConfigFailures = 5;

// The tunnels' loopback ports: each start searches upward from the next
// value, the first from 9444.
std::atomic<int> s_pg_port_counter{9443};

} // namespace

HttpProxyServiceTunnel::HttpProxyServiceTunnel(std::weak_ptr<HttpProxyContext> context,
                                               std::shared_ptr<HttpForwardMgr> forwardMgr,
                                               std::shared_ptr<LinkDecision> linkDecision,
                                               std::shared_ptr<ApiHttpRequest> api)
    : m_context(std::move(context)), m_forward_mgr(std::move(forwardMgr)),
      m_link_decision(std::move(linkDecision)), m_api_request(std::move(api)) {}

void HttpProxyServiceTunnel::init() {
    if (auto context = m_context.lock()) {
        std::lock_guard<std::mutex> lock(context->context_mutex);
        context->p2p_local_id = "ZV-" + UUIDGenerator::generate();
    }
    // The task is a member, so a strong reference in its step would form a cycle and neither
    // object would be freed.
    std::weak_ptr<HttpProxyServiceTunnel> weak_self = shared_from_this();
    m_cloud_config_task = toolkit::AsyncLoopTask::Create(
        "cloud_p2p_config_loop_task", [weak_self](const toolkit::AsyncLoopTask::DoneCallback &done) {
            auto self = weak_self.lock();
            if (!self) {
                done(false, 0);
                return;
            }
            self->cloudConfigStep(done);
        });
    std::lock_guard<std::mutex> lock(m_pg_mutex);
    m_pg_service = std::make_shared<PgHttpProxyService>();
}

std::shared_ptr<PgHttpProxyService> HttpProxyServiceTunnel::pgService() const {
    std::lock_guard<std::mutex> lock(m_pg_mutex);
    return m_pg_service;
}

bool HttpProxyServiceTunnel::isCloudConfigRunning() const {
    return m_cloud_config_task && m_cloud_config_task->isRunning();
}

void HttpProxyServiceTunnel::stop() {
    // The service is taken out under the lock but stopped outside it: m_pg_mutex is not recursive,
    // so a callback from stopPgP2P that came back through pgService would block. A second stop
    // finds the pointer empty and skips the tunnel.
    std::shared_ptr<PgHttpProxyService> pg;
    {
        std::lock_guard<std::mutex> lock(m_pg_mutex);
        pg.swap(m_pg_service);
    }
    if (pg) {
        pg->stopPgP2P();
    }
    if (m_cloud_config_task) {
        m_cloud_config_task->cancel();
    }
    m_cloud_config_fail_count = 0;
}

void HttpProxyServiceTunnel::statusChange() {
    if (auto pg = pgService()) {
        pg->statusChange();
    }
}

void HttpProxyServiceTunnel::startLinkInit(ZVLINKTYPE) {
    auto context = m_context.lock();
    // A non-null m_pg_service also proves that m_cloud_config_task exists, because init makes the
    // task first; the lines below use it unchecked.
    if (!pgService() || !m_link_decision || !context || context->getAgentConfig().nasToken.empty()) {
        return;
    }
    WarnL << "start get p2p config";
    // A link that starts while the task is still retrying keeps the count, so repeated link starts
    // cannot put off the limit. After three failures and another start, the next failure is logged
    // as 4/5.
    if (!m_cloud_config_task->isRunning()) {
        m_cloud_config_fail_count = 0;
    }
    m_cloud_config_task->start();
}

void HttpProxyServiceTunnel::cancelCloudConfig() {
    if (m_cloud_config_task) {
        m_cloud_config_task->cancel();
    }
}

void HttpProxyServiceTunnel::restartCloudConfig() {
    if (m_cloud_config_task) {
        m_cloud_config_fail_count = 0;
        m_cloud_config_task->start();
    }
}

// Each path through the answer calls done once: the first argument asks for another round, the
// second is the wait before it in ms. Success also ends with done(false, 0), since one good answer
// is enough until the task is started again.
void HttpProxyServiceTunnel::cloudConfigStep(const toolkit::AsyncLoopTask::DoneCallback &done) {
    InfoL << "startP2PLink INFO 获取P2P 链接参数";
    const std::string relayHost = m_forward_mgr ? m_forward_mgr->getLinkHost(ZVLINK_RELAY) : std::string();
    std::weak_ptr<HttpProxyServiceTunnel> weak_self = shared_from_this();
    std::weak_ptr<LinkDecision> weak_decision = m_link_decision;
    m_api_request->getLinkInfo(
        relayHost, true, [weak_self, weak_decision, done](const ApiResult &result, LinkInfo &info) {
            if (result.getCode() != API_SUCCESS) {
                PrintE("getP2PLinkInfo false code = %d msg=%s", static_cast<int>(result.getCode()),
                       result.getMessage().c_str());
                auto self = weak_self.lock();
                if (!self) {
                    done(false, 0);
                    return;
                }
                const int count = ++self->m_cloud_config_fail_count;
                WarnL << "获取P2P链接参数失败 count:" << count << "/" << kMaxCloudConfigFailures;
                if (count < kMaxCloudConfigFailures) {
                    done(true, self->m_cloud_config_retry_ms);
                } else {
                    ErrorL << "获取P2P链接参数失败达到最大次数，不再重试";
                    done(false, 0);
                }
                return;
            }
            InfoL << "startP2PLink 获取P2P 链接参数 成功";
            if (auto decision = weak_decision.lock()) {
                LinkDecisionParam param;
                param.updataParam(info);
                decision->updateParam(param);
            }
            auto self = weak_self.lock();
            auto context = self ? self->m_context.lock() : nullptr;
            if (context) {
                self->m_cloud_config_fail_count = 0;
                {
                    // This lock is released before the calls below: startPGP2PServer takes
                    // context_mutex itself and would deadlock if it were still held.
                    std::lock_guard<std::mutex> lock(context->context_mutex);
                    context->link_info = info;
                    context->link_param.updataParam(info);
                }
                if (info.httpPort == 0) {
                    WarnL << "代理端口: " << info.httpPort;
                }
                std::string localId;
                {
                    std::lock_guard<std::mutex> lock(context->context_mutex);
                    localId = context->p2p_local_id;
                }
                auto p2p = self->m_p2p.lock();
                if (p2p && p2p->onLinkInfo(info, localId)) {
                    done(false, 0);
                    return;
                }
                WarnL << "准备启动ZVP2P startType:" << info.zvP2pConfig.startType;
                // Start type 1 without a live P2P start-up starts nothing, and neither does a
                // value other than 0 or 1; the information is still stored in the context.
                if (info.zvP2pConfig.startType == 1 && p2p) {
                    p2p->onStartTypeP2P();
                } else if (info.zvP2pConfig.startType == 0) {
                    self->startPGP2PServer(info);
                }
            }
            done(false, 0);
        });
}

void HttpProxyServiceTunnel::startPGP2PServer(const LinkInfo &info) {
    const std::string relayHost = m_forward_mgr ? m_forward_mgr->getLinkHost(ZVLINK_RELAY) : std::string();
    std::string localId;
    if (auto context = m_context.lock()) {
        std::lock_guard<std::mutex> lock(context->context_mutex);
        localId = context->p2p_local_id;
    }
    if (!PgTunnelSession::initSdk(p2sp::Config::Instance().logDir(), PG_MODE_CLIENT, info.svrAddr,
                                  info.svrName, info.relayAddr, localId,
                                  toolkit::EventPollerPool::Instance().getPoller(true))) {
        PrintE("PgHttpProxyService::initSdk fail p2p_info.pg_server_addr=%s", info.svrAddr.c_str());
        return;
    }
    auto pg = pgService();
    // A port of 0 only gave a warning when the answer was stored; here it ends the start, because
    // the tunnel's target is built from it.
    if (!pg || !m_link_decision || info.clientId.empty() || info.authKey.empty() || info.httpPort == 0) {
        ErrorL << "穿透启动条件不足";
        return;
    }
    std::string target = "127.0.0.1:" + std::to_string(info.httpPort);
    // The counter moves by one per start, whatever port the search returns. The range check has to
    // precede the cast, because 65536 would wrap to 0 as a uint16_t; from that value on, the start
    // ends with the error below.
    const int from = ++s_pg_port_counter;
    const uint16_t port =
        from <= 65535 ? ZVSocketUtil::getAvailablePort(static_cast<uint16_t>(from), 65535, "127.0.0.1") : 0;
    if (port == 0) {
        // Port 0 would let the library pick one that no getter reports.
        ErrorL << "PgHttpProxyService no free local port from " << from;
        return;
    }
    std::string local = "127.0.0.1:" + std::to_string(port);
    std::string peerId = info.clientId, authKey = info.authKey;
    std::weak_ptr<LinkDecision> weak_decision = m_link_decision;
    // Only PG_LINK_UP and PG_LINK_DOWN change the decision's links; other states have no effect.
    // The weak capture keeps the callback from extending the decision's life.
    pg->startPgP2P(peerId, authKey, target, local, relayHost, m_api_request,
                   [weak_decision](PG_LINK_STATE state, std::shared_ptr<PgHttpProxyService> service) {
                       auto decision = weak_decision.lock();
                       if (!decision || !service) {
                           return;
                       }
                       if (state == PG_LINK_UP) {
                           decision->addLink(service);
                       } else if (state == PG_LINK_DOWN) {
                           decision->removeLink(std::static_pointer_cast<LinkInterface>(service));
                       }
                   });
}

} // namespace ZVN
