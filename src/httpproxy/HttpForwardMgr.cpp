/*
 * Chooses the link a proxied request travels over and builds the client for it. Loop tasks made in
 * init() probe the links, and their results add links to or remove them from the shared link
 * decision, which create() asks for the current type. The relay path runs from the NAS information
 * to its hosts and then to its heartbeat; the P2P path runs from setQuicConnect() through onAuth()
 * to its own heartbeat. m_mutex guards the hosts, tasks, link objects and connection. The object
 * must be owned by a shared_ptr before init(), since callbacks take weak references from it.
 */
#include "httpproxy/HttpForwardMgr.h"

#include <arpa/inet.h>

#include <algorithm>

#include "Util/SpdLogStream.h"
#include "crypto/AESCoder.h"
#include "crypto/Base64Coder.h"
#include "httpproxy/HttpProxyClientImp.h"
#include "httpproxy/HttpProxyEventMgr.h"
#include "interface/Config.h"

namespace ZVN {

namespace {

// These names are also the lookup keys of task() and isTaskRunning(), so a changed name must
// change for callers too.
constexpr const char *kNasInfoTask = "nas_info_loop_task";
constexpr const char *kZvlinkHeartTask = "zvlink_heart_loop_task";
constexpr const char *kVlanHeartTask = "vlan_heart_loop_task";
constexpr const char *kP2PHeartTask = "p2p_heart_loop_task";

} // namespace

HttpForwardMgr::HttpForwardMgr(std::weak_ptr<HttpProxyContext> context,
                               std::shared_ptr<LinkDecision> decision,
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
        m_p2p_stats = std::make_shared<XQuicLinkInterfaceImpl>();
    }
    if (auto context = m_context.lock()) {
        m_proxy_id = context->agent_index.load();
    }
    // The tasks are stored in this object, so a strong reference in their closures would form a
    // cycle and keep the manager alive.
    std::weak_ptr<HttpForwardMgr> weak_self = shared_from_this();
    using Step = void (HttpForwardMgr::*)(const toolkit::AsyncLoopTask::DoneCallback &);
    // Wraps a step in the check that the manager still exists, is not stopped and has an API
    // object. Each round must report through done: true with a delay asks for another round after
    // that many milliseconds, false ends the loop.
    auto make = [&weak_self](const char *name, Step step) {
        return toolkit::AsyncLoopTask::Create(name,
                                              [weak_self, step](toolkit::AsyncLoopTask::DoneCallback done) {
                                                  auto self = weak_self.lock();
                                                  if (!self || self->m_stopped || !self->m_api_request) {
                                                      done(false, 0);
                                                      return;
                                                  }
                                                  ((*self).*step)(done);
                                              });
    };
    auto p2p_heart = make(kP2PHeartTask, &HttpForwardMgr::p2pHeartStep);
    auto zvlink_heart = make(kZvlinkHeartTask, &HttpForwardMgr::zvlinkHeartStep);
    auto nas_info =
        toolkit::AsyncLoopTask::Create(kNasInfoTask, [weak_self](toolkit::AsyncLoopTask::DoneCallback done) {
            auto self = weak_self.lock();
            if (!self || self->m_stopped || !self->m_api_request) {
                done(false, 0);
                return;
            }
            std::string alias;
            {
                // The alias is copied under the lock and the request is made after its release, so
                // the lock is not held during the call.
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
                    // Only a failure repeats the loop; one good answer is enough, because
                    // onNasInfo() stores it and starts the relay heartbeat. Failures go to
                    // onNasInfo() as well, which posts an event for each failed try.
                    if (result.getCode() != API_SUCCESS) {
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
    auto vlan_heart = make(kVlanHeartTask, &HttpForwardMgr::vlanHeartStep);
    {
        // stop() sets its flag and copies the tasks under this same lock. So either it finds the
        // tasks stored here and cancels them, or this check sees the flag and nothing is started.
        // The tasks and the config must be stored before the switch below, since initVlanLink()
        // and the NAS step read them back from the members.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped) {
            return;
        }
        m_p2p_heart_task = p2p_heart;
        m_zvlink_heart_task = zvlink_heart;
        m_nas_info_task = nas_info;
        m_vlan_heart_task = vlan_heart;
        m_config = config;
    }
    switch (config.linkType) {
    case ZVLINK_LOCAL:
        initVlanLink();
        break;
    case ZVLINK_RELAY:
        WarnL << "开始初始化Zvlink";
        nas_info->start();
        break;
    default:
        HttpProxyEventMgr::getInstance().postAgentJsonEvent(m_proxy_id, -1, "input address err");
        break;
    }
    if (m_stopped) {
        // stop() came while the tasks were being started.
        stop();
    }
}

// Returns null for an unknown name or before init() has stored the tasks. The caller gets its own
// reference and starts or cancels the task without holding m_mutex.
toolkit::AsyncLoopTask::Ptr HttpForwardMgr::task(const std::string &name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (name == kNasInfoTask) {
        return m_nas_info_task;
    }
    if (name == kZvlinkHeartTask) {
        return m_zvlink_heart_task;
    }
    if (name == kVlanHeartTask) {
        return m_vlan_heart_task;
    }
    if (name == kP2PHeartTask) {
        return m_p2p_heart_task;
    }
    return nullptr;
}

void HttpForwardMgr::onNasInfo(const ApiResult &result, const NodeInfo &info) {
    if (result.getCode() != API_SUCCESS) {
        HttpProxyEventMgr::getInstance().postAgentJsonEvent(m_proxy_id, -2, result.getMessage());
        WarnL << "获取Nas信息失败";
        return;
    }
    {
        // The hosts have to be in place before the heartbeat starts below, because
        // zvlinkHeartStep() ends its loop when the relay host is empty. Alias "a" with relay
        // domain "b.c" gives the relay host "a.b.c".
        std::lock_guard<std::mutex> lock(m_mutex);
        m_node_info = info;
        m_zvlink_host = info.alias + "." + info.relayDomain;
        m_p2p_host = "127.0.0.1:" + std::to_string(info.netInfo.httpPort);
    }
    InfoL << "relay host " << info.alias << "." << info.relayDomain;
    if (auto context = m_context.lock()) {
        context->linkInitCompleted(ZVLINK_RELAY);
    }
    if (auto heart = task(kZvlinkHeartTask)) {
        heart->start();
    }
}

// Repeats only while the relay fails to answer. The first success ends the loop and adds the link
// if it is not live yet; a later check has to start the task again, as startLinkCheck() does. A
// failure withdraws the link at once and tries again after kHeartRetryMs.
void HttpForwardMgr::zvlinkHeartStep(const toolkit::AsyncLoopTask::DoneCallback &done) {
    const std::string host = getLinkHost(ZVLINK_RELAY);
    if (host.empty()) {
        // No relay host (a LAN agent, or no NAS information yet): nothing to
        // check; the NAS information starts the heartbeat once it names one.
        done(false, 0);
        return;
    }
    std::weak_ptr<HttpForwardMgr> weak_self = shared_from_this();
    m_api_request->checkHeartbeat(
        host, true,
        [weak_self, done](const ApiResult &result) {
            auto self = weak_self.lock();
            if (!self || self->m_stopped) {
                done(false, 0);
                return;
            }
            if (result.getCode() != API_SUCCESS) {
                done(true, kHeartRetryMs);
                self->m_link_decision->removeLink(ZVLINK_RELAY);
                ErrorL << "发送Zvlink心跳失败";
                return;
            }
            done(false, 0);
            WarnL << "发送Zvlink心跳成功";
            if (!self->isLiveLink(ZVLINK_RELAY)) {
                self->addLink(ZVLINK_RELAY);
            }
        },
        kZvlinkHeartTimeout);
}

void HttpForwardMgr::initVlanLink() {
    std::string host;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        host = m_config.vlanHost;
    }
    if (host.empty()) {
        HttpProxyEventMgr::getInstance().postAgentJsonEvent(m_proxy_id, -1, "vlan addr invalid");
    }
    auto context = m_context.lock();
    if (!context) {
        return;
    }
    // The host and port used from here on come from the context's current config, not from the
    // copy taken in init().
    auto config = context->getAgentConfig();
    host = config.vlanHost;
    const int port = config.vlanPort;
    // An IPv6 literal needs its brackets in a URL and before a port.
    in6_addr v6;
    // inet_pton serves only as a test for an IPv6 literal; the parsed address is not used.
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        host = "[" + host + "]";
    }
    // Port 80 and ports that are not positive are left out. Host "nas" with port 80 stays "nas",
    // with 5000 it becomes "nas:5000", and "::1" with 5000 becomes "[::1]:5000".
    std::string vlan = (port <= 0 || port == 80) ? host : host + ":" + std::to_string(port);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vlan_host = vlan;
    }
    if (vlan.empty()) {
        return;
    }
    // The local link is offered while the NAS answers its heartbeat on the LAN.
    if (auto heart = task(kVlanHeartTask)) {
        heart->start();
    }
}

// Unlike the relay heartbeat, this one asks for another round after success as well as failure, so
// the local link comes and goes with the NAS's answers. The loop ends when the manager is gone or
// stopped.
void HttpForwardMgr::vlanHeartStep(const toolkit::AsyncLoopTask::DoneCallback &done) {
    std::weak_ptr<HttpForwardMgr> weak_self = shared_from_this();
    m_api_request->checkHeartbeat(
        getLinkHost(ZVLINK_LOCAL), false,
        [weak_self, done](const ApiResult &result) {
            auto self = weak_self.lock();
            if (!self || self->m_stopped) {
                done(false, 0);
                return;
            }
            done(true, kHeartRetryMs);
            if (result.getCode() != API_SUCCESS) {
                if (self->isLiveLink(ZVLINK_LOCAL)) {
                    self->m_link_decision->removeLink(ZVLINK_LOCAL);
                }
                WarnL << "local heartbeat failed: " << result.getMessage();
                // One event per failing streak, not one per try.
                if (!self->m_vlan_failing.exchange(true)) {
                    HttpProxyEventMgr::getInstance().postAgentJsonEvent(self->m_proxy_id, -2,
                                                                        result.getMessage());
                }
                return;
            }
            if (self->m_vlan_failing.exchange(false)) {
                WarnL << "local heartbeat answers again";
            }
            if (!self->isLiveLink(ZVLINK_LOCAL)) {
                self->addLink(ZVLINK_LOCAL);
            }
        },
        kVlanHeartTimeout);
}

// The returned reference keeps the connection alive while the caller uses it. isLive() is asked
// after the lock is released.
std::shared_ptr<ZVUDPConnection> HttpForwardMgr::liveConnection() const {
    std::shared_ptr<ZVUDPConnection> con;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        con = m_con.lock();
    }
    return con && con->isLive() ? con : nullptr;
}

// One round of the P2P heartbeat. A missing or dead connection, a failed send and a failed answer
// all report the link as lost, withdraw it and end the loop; onAuth() starts it again after a new
// connection is accepted. A good answer adds the link if needed and asks for the next round after
// the interval.
void HttpForwardMgr::p2pHeartStep(const toolkit::AsyncLoopTask::DoneCallback &done) {
    uint64_t interval = 2000;
    float timeout = 6.0f;
    auto context = m_context.lock();
    if (context) {
        auto access = context->getAccessConfig().p2p_sdk_config;
        // The configured values have lower bounds. An interval of 500 becomes 1000 ms, while 3000
        // stays. The timeout is turned from milliseconds into seconds first, so 1500 gives 1.5 and
        // is raised to 2.0, while 5000 gives 5.0. Without a context the defaults above apply.
        interval = static_cast<uint64_t>(std::max<int64_t>(access.p2p_heart_interval, 1000));
        timeout = std::max(static_cast<float>(access.check_heart_timeout / 1000.0), 2.0f);
    }
    // A connection that is no longer live counts as gone.
    auto con = liveConnection();
    if (!con) {
        WarnL << "P2P m_con 不可用，视为断开：调度重连并停止P2P心跳";
        if (context) {
            context->p2pConStatusChange(false, P2P_STATUS_LOST);
        }
        m_link_decision->removeLink(ZVLINK_P2P);
        done(false, 0);
        return;
    }
    DebugL << "开始发送P2P心跳.....interval:" << interval << " p2pHeartTimeoutSec:" << timeout
           << " LinkType:" << getCurrentLink();
    std::weak_ptr<HttpForwardMgr> weak_self = shared_from_this();
    bool sent = m_api_request->sendP2PHeart(
        con, getLinkHost(ZVLINK_P2P),
        [weak_self, done, interval](const ApiResult &result) {
            auto self = weak_self.lock();
            if (!self || self->m_stopped) {
                done(false, 0);
                return;
            }
            if (result.getCode() != API_SUCCESS) {
                ErrorL << "发送P2P心跳失败";
                self->p2pHeartFailed();
                done(false, interval);
                return;
            }
            if (!self->isLiveLink(ZVLINK_P2P)) {
                self->addLink(ZVLINK_P2P);
            }
            done(true, interval);
        },
        timeout);
    if (!sent) {
        ErrorL << "P2P心跳请求发送失败";
        p2pHeartFailed();
        done(false, 0);
    }
}

void HttpForwardMgr::p2pHeartFailed() {
    if (auto context = m_context.lock()) {
        context->p2pConStatusChange(false, P2P_STATUS_LOST);
    }
    m_link_decision->removeLink(ZVLINK_P2P);
    checkNetwork();
}

// Probes the relay to tell a P2P failure from a general network failure. Only when the relay
// answers does the counter rise: from 2 it goes to 3, but if the relay fails too it stays at 2 and
// is merely logged.
void HttpForwardMgr::checkNetwork() {
    std::weak_ptr<HttpForwardMgr> weak_self = shared_from_this();
    m_api_request->checkHeartbeat(
        getLinkHost(ZVLINK_RELAY), true,
        [weak_self](const ApiResult &result) {
            auto self = weak_self.lock();
            if (!self) {
                return;
            }
            if (result.getCode() != API_SUCCESS) {
                WarnL << "检测网络异常, P2P心跳失败:" << self->m_p2p_fail_cnt;
                return;
            }
            int count = ++self->m_p2p_fail_cnt;
            WarnL << "检测网络正常, P2P心跳失败:" << count;
        },
        kNetCheckTimeout);
}

bool HttpForwardMgr::isLiveLink(ZVLINKTYPE type) const {
    return m_link_decision && m_link_decision->isLiveLink(type);
}

void HttpForwardMgr::addLink(ZVLINKTYPE type) {
    if (!m_link_decision) {
        return;
    }
    std::shared_ptr<LinkInterface> link;
    {
        // The lock covers only the choice of the link object. The decision is called after its
        // release, because std::mutex is not recursive and a call back into a getter here would
        // deadlock.
        std::lock_guard<std::mutex> lock(m_mutex);
        switch (type) {
        case ZVLINK_RELAY:
            link = m_zvlink;
            break;
        case ZVLINK_LOCAL:
            link = m_local_link;
            break;
        case ZVLINK_DDNS:
            link = m_ddns_link;
            break;
        default:
            break;
        }
    }
    if (type == ZVLINK_P2P) {
        // For P2P the manager itself is the link object, so the pointer added shares ownership of
        // this manager; the other types have objects of their own from init().
        link = std::static_pointer_cast<XQuicLinkInterface>(shared_from_this());
    }
    if (link) {
        m_link_decision->addLink(link);
    }
}

// Settles the link type first, then collects its host, statistics and, for P2P, the client maker
// under one lock, so they belong to the same state. P2P that cannot serve, no current link and the
// tunnel all turn into the relay. The result is null when the context is gone, the chosen host is
// empty or the type has no client.
std::shared_ptr<HttpProxyClientInterface>
HttpForwardMgr::create(const p2sp::Parser &request, const std::shared_ptr<toolkit::EventPoller> &poller,
                       const std::string &tag) {
    (void)request;
    ZVLINKTYPE type = getCurrentLink();
    std::string host;
    std::weak_ptr<ZVLinkStatisticsInterface> stats;
    std::weak_ptr<ZVUDPConnection> con;
    P2PClientMaker maker;
    bool withdraw_p2p = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (type == ZVLINK_P2P) {
            auto held = m_con.lock();
            if (held && held->isLive() && m_p2p_client_maker) {
                con = m_con;
                maker = m_p2p_client_maker;
                host = m_p2p_host;
                stats = m_p2p_stats;
            } else {
                // The relay serves while the P2P link cannot.
                WarnL << "P2P link selected but xquic connection not ready";
                // Only a missing or dead connection withdraws the P2P link. If just the client
                // maker is absent, this request uses the relay and the link stays. The removal
                // itself waits until m_mutex is released.
                withdraw_p2p = !held || !held->isLive();
                type = ZVLINK_RELAY;
            }
        }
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
        // Host, connection, maker and statistics were already taken above, together with the
        // liveness check.
        case ZVLINK_P2P:
            break;
        default:
            return nullptr;
        }
    }
    if (withdraw_p2p && m_link_decision) {
        m_link_decision->removeLink(ZVLINK_P2P);
    }
    auto context = m_context.lock();
    if (!context || host.empty()) {
        return nullptr;
    }
    if (type == ZVLINK_P2P) {
        context->setLinkTarget(nullptr, false);
        return maker(con, tag, host, stats, m_context, poller);
    }
    // The LAN link is the only type reaching this point that goes without TLS.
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

// Each relay call raises the change counter, even when the host stays the same. The P2P host
// cannot be set here; it comes from onNasInfo().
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

// Setting the flag and copying the tasks under one lock pairs with the check in init(). The tasks
// are cancelled after the release, and the flag also makes late heartbeat callbacks end their
// loops without touching the links.
void HttpForwardMgr::stop() {
    std::vector<toolkit::AsyncLoopTask::Ptr> tasks;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
        tasks = {m_nas_info_task, m_zvlink_heart_task, m_vlan_heart_task, m_p2p_heart_task};
    }
    for (auto &t : tasks) {
        if (t) {
            t->cancel();
        }
    }
}

bool HttpForwardMgr::isTaskRunning(const std::string &name) const {
    auto t = task(name);
    return t && t->isRunning();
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

// For the relay this starts a real heartbeat, whose result adds or removes the link. For P2P it
// sends nothing: it looks at the connection's state and withdraws the link if that is dead.
void HttpForwardMgr::startLinkCheck(ZVLINKTYPE type, int delayMs) const {
    (void)delayMs;
    switch (type) {
    case ZVLINK_RELAY:
        if (auto heart = task(kZvlinkHeartTask)) {
            heart->start();
        }
        break;
    case ZVLINK_P2P: {
        std::shared_ptr<ZVUDPConnection> con;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            con = m_con.lock();
        }
        // A missing connection is as dead as one that is not live.
        if (!con || !con->isLive()) {
            WarnL << "P2P Connect UnLive";
            if (m_link_decision) {
                m_link_decision->removeLink(ZVLINK_P2P);
            }
        }
        break;
    }
    default:
        WarnL << "unsupported link type task " << static_cast<int>(type);
        break;
    }
}

// Prepares the connection, derives the key from the context's auth key by Base64 and then AES with
// the configured peer key, and starts connecting. True does not mean that the peer accepted the
// key; that outcome arrives in onAuth(). Without a context the connection is only stored.
bool HttpForwardMgr::setQuicConnect(std::weak_ptr<ZVUDPConnection> connection) {
    auto con = connection.lock();
    if (!con) {
        return false;
    }
    // The connection gets a weak reference for its notifications, so it does not keep the manager
    // alive.
    std::weak_ptr<ZVUDPConnectionNotify> notify =
        std::static_pointer_cast<ZVUDPConnectionNotify>(shared_from_this());
    if (!con->init(notify)) {
        WarnL << "p2p xquic connect fail";
        return false;
    }
    auto context = m_context.lock();
    if (!context) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_con = connection;
        return true;
    }
    auto bytes = Base64Coder::decode(context->getAuthKey());
    // Decoding reports no errors, so an empty result stands both for an empty auth key and for
    // text whose first character is outside the alphabet.
    if (bytes.empty()) {
        ErrorL << "base64Str is empty";
        return false;
    }
    auto key = AESCoder::EcbOpen(std::string(bytes.begin(), bytes.end()), p2sp::Config::Instance().peerKey());
    if (!key) {
        ErrorL << "decode verify_key fail";
        return false;
    }
    InfoL << "decode verify_key success";
    {
        // Held before the key check starts, so that its outcome finds it.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_con = connection;
    }
    if (!con->connect(*key)) {
        InfoL << "connect xquic error";
        std::lock_guard<std::mutex> lock(m_mutex);
        // The lock was free during connect(), so m_con may have been replaced or cleared since;
        // only this call's own connection is taken back.
        if (m_con.lock() == con) {
            m_con.reset();
        }
        return false;
    }
    return true;
}

void HttpForwardMgr::onConnect() {
    WarnL << "P2P onConnect";
}

// Success alone does not offer the P2P link: it starts the heartbeat, and the first good answer
// adds the link. Of the other results, P2P_AUTH_FAILED is reported to the context as a refused key
// and the rest as a lost connection.
void HttpForwardMgr::onAuth(P2PAuthResult result) {
    WarnL << "P2P onAuth:" << static_cast<int>(result);
    if (result == P2P_AUTH_SUCCEED) {
        InfoL << "开始P2P心跳检测";
        if (auto heart = task(kP2PHeartTask)) {
            heart->start();
        }
        return;
    }
    if (auto context = m_context.lock()) {
        context->p2pConStatusChange(false,
                                    result == P2P_AUTH_FAILED ? P2P_STATUS_KEY_REFUSED : P2P_STATUS_LOST);
    }
}

// The context is not told here. If the P2P heartbeat is still looping, its next round finds no
// connection and reports the loss.
void HttpForwardMgr::onClose() {
    WarnL << "P2P Connect关闭";
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_con.reset();
    }
    if (m_link_decision) {
        m_link_decision->removeLink(ZVLINK_P2P);
    }
}

// Without a connection the result is a freshly constructed stats object.
ZVConnectionStats HttpForwardMgr::getConStatus() {
    ZVConnectionStats stats;
    std::shared_ptr<ZVUDPConnection> con;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        con = m_con.lock();
    }
    if (con) {
        con->getConnStats(stats);
    }
    return stats;
}

// create() copies the maker under this same lock. Until one is set, requests on the P2P link go
// over the relay.
void HttpForwardMgr::setP2PClientMaker(P2PClientMaker maker) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_p2p_client_maker = std::move(maker);
}

} // namespace ZVN
