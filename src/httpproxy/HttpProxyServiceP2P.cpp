/*
 * Runs the agent's own P2P link from configuration to reports. Link information fills m_config,
 * and a chain of three requests then brings the access configuration and the NAS's SDK
 * information; when both allow P2P, a logic object is created and a repeating check starts its
 * connects. Connect results come back as events that either hand a QUIC connection to the host or
 * set the time of another try. m_mutex guards the shared configuration, pointers and timer flags,
 * and is released before calls that lock it again or go out to the host, the logic object or a
 * connection. onLinkInfo has to come before onStartTypeP2P, because the gateway is set up from
 * what it stored.
 */
#include "httpproxy/HttpProxyServiceP2P.h"

#include <algorithm>

#include <json/reader.h>
#include <json/value.h>

#include "Http/Parser.h"
#include "Poller/EventPollerPool.h"
#include "Util/SpdLogStream.h"
#include "api/ApiAccessConfig.h"
#include "api/ApiComHttp.h"
#include "api/ApiGatewayCenter.h"
#include "api/P2PSignaling.h"
#include "interface/Config.h"
#include "transport/client/ZVTransportClient.h"
#include "p2p/logic/P2PLogicManager.h"

namespace ZVN {

// Sets the parts of the configuration that do not depend on the NAS. Ids, keys and server
// addresses follow in onLinkInfo, the proxy address in startP2PServer. No timer can be armed here,
// since shared_from_this needs an owner first.
HttpProxyServiceP2P::HttpProxyServiceP2P(LinkClock::Ptr clock, std::weak_ptr<P2PStartupHost> host)
    : m_clock(std::move(clock)), m_host(std::move(host)) {
    m_config.platform = kPlatform;
    m_config.sdk_version = kSdkVersion;
    m_config.client_type = p2sp::P2P_CLIENT_APP;
    m_config.signaling_protocol = p2sp::P2P_SIGNALING_GATEWAY;
    m_config.https = true;
}

HttpProxyServiceP2P::~HttpProxyServiceP2P() = default;

// Runs fn once after ms, unless the returned flag is set, the service is stopped or the object is
// gone by then. The delayed task itself stays with the clock; cancelling just makes it do nothing
// when it fires. The weak pointer keeps a waiting task from extending the service's life.
std::shared_ptr<std::atomic<bool>> HttpProxyServiceP2P::arm(uint64_t ms,
                                                            std::function<void(HttpProxyServiceP2P &)> fn) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<HttpProxyServiceP2P> weak_self = shared_from_this();
    m_clock->delay(ms, [weak_self, cancelled, fn]() -> uint64_t {
        auto self = weak_self.lock();
        if (self && !*cancelled && !self->m_stopped) {
            fn(*self);
        }
        // Zero ends the task; the connect check returns its interval instead and so repeats.
        return 0;
    });
    return cancelled;
}

// Accepts an empty flag. Callers hold m_mutex, which guards the timer fields, so this must not
// lock it itself.
void HttpProxyServiceP2P::cancel(std::shared_ptr<std::atomic<bool>> &flag) {
    if (flag) {
        *flag = true;
        flag.reset();
    }
}

bool HttpProxyServiceP2P::hasLogic() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_p2p_logic != nullptr;
}

// Returns a copy, so the caller can read it without the lock while onLinkInfo rewrites the
// original.
p2sp::P2PLogicConfig HttpProxyServiceP2P::logicConfig() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_config;
}

std::shared_ptr<ZVUDPConnection> HttpProxyServiceP2P::quicConnection() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_quic_conn;
}

// Stores the link information for the gateway, the tunnel and the logic object. Returns true when
// it answered a refresh that p2pConStatusChange had asked for after a refused key; in that case
// the P2P server is started again here if the access configuration has it on. Otherwise the
// information is just stored and the caller gets false.
bool HttpProxyServiceP2P::onLinkInfo(const LinkInfo &info, const std::string &localId) {
    int p2pStart = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_link_info = info;
        const auto &zv = info.zvP2pConfig;
        m_config.signaling_host = zv.signalServerHost;
        // Clamped before the cast, which would wrap: 70000 becomes 65535 rather than 4464, and -1
        // becomes 0.
        m_config.signaling_port = static_cast<uint16_t>(std::clamp(zv.signalServerPort, 0, 65535));
        m_config.remote_id = zv.p2pId;
        m_config.gateway_public_key = zv.authKey;
        m_config.account_key = info.authKey;
        m_config.platform = kPlatform;
        m_config.sdk_version = kSdkVersion;
        m_config.access_url = zv.configServerHost;
        // The first non-empty local id stays for the life of the object, also across stop, so
        // later link information cannot change the id the NAS and the reports see.
        if (m_config.local_id.empty()) {
            m_config.local_id = localId;
        }
        p2pStart = m_access_config.p2p_sdk_config.p2p_start;
    }
    // The exchange consumes the request, so one refused key leads to one restart even if link
    // information arrives twice.
    if (!m_p2p_config_refresh.exchange(false)) {
        return false;
    }
    if (p2pStart != 0) {
        startP2PServer();
    }
    return true;
}

// The exchange lets one call through until stop clears the flag, so repeated start notices do not
// set up a second gateway or a second configuration loop.
void HttpProxyServiceP2P::onStartTypeP2P() {
    if (!m_p2p_prepared.exchange(true)) {
        // A restarted agent prepares again.
        m_stopped = false;
        prepareP2pServer();
    }
}

// Copies the gateway key and both ids out of m_config, sets up the gateway client and starts the
// first configuration request. True means that the loop was started, not that a configuration has
// arrived.
bool HttpProxyServiceP2P::prepareP2pServer() {
    GatewayCenterConfig center;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_config.https = true;
        center.apiVersion = API_GATEWAY_V2;
        center.platform = kPlatform;
        center.sdkVersion = kSdkVersion;
        center.build = 22;
        center.rsaPublicKey = m_config.gateway_public_key;
        center.nasId = m_config.remote_id;
        center.localId = m_config.local_id;
        center.clientType = "app";
        center.https = m_config.https;
    }
    // Called after the lock is released because initGateway takes m_mutex to store its clients.
    if (!initGateway(center)) {
        ErrorL << "gateway center init fail";
        return false;
    }
    configStep();
    return true;
}

// One step of "config_loop_task": repeated every 30000 ms until the chain
// succeeds once.
void HttpProxyServiceP2P::configStep() {
    if (m_stopped) {
        return;
    }
    WarnL << "prepare config, delayMs:" << kConfigRetryMs;
    std::weak_ptr<HttpProxyServiceP2P> weak_self = shared_from_this();
    fetchConfig([weak_self](bool ok, const P2PAccessConfig &access, const SDKInfo &sdk) {
        auto self = weak_self.lock();
        if (!self || self->m_stopped) {
            return;
        }
        P2PAccessConfig config;
        bool enableP2p = false;
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            // A failed fetch hands over empty structures; skipping them keeps the last good
            // configuration in place for the reports and the connect check.
            if (ok) {
                self->m_access_config = access;
                self->m_nas_sdk_info = sdk;
            }
            config = self->m_access_config;
            enableP2p = self->m_nas_sdk_info.enableP2p;
        }
        const auto &sdkConfig = config.p2p_sdk_config;
        WarnL << "ZVP2P开关:" << sdkConfig.p2p_start << " 穿透开关:" << sdkConfig.pg_p2p_start;
        if (ok) {
            // The host gets the configuration before a tunnel or P2P start below, so both starts
            // find it already set.
            auto host = self->m_host.lock();
            if (host) {
                host->setAccessConfig(config);
            }
            // The relay tunnel has its own switch and starts even when the P2P link stays off. The
            // link information is copied first so that the host is called without m_mutex.
            if (sdkConfig.pg_p2p_start != 0 && host) {
                LinkInfo info;
                {
                    std::lock_guard<std::mutex> lock(self->m_mutex);
                    info = self->m_link_info;
                }
                host->startPGP2PServer(info);
            }
            // Leaving here also ends the loop, since a successful fetch arms no retry.
            if (sdkConfig.p2p_start != 1) {
                return;
            }
            // Two sides must agree: p2p_start is 1 in the access configuration and the NAS's own
            // SDK information enables P2P.
            if (enableP2p) {
                self->startP2PServer();
            }
        }
        WarnL << "获取P2P配置" << (ok ? "成功" : "失败");
        if (!ok) {
            // The wait starts when the failure is reported, so a request that takes 5 s to fail is
            // followed by the next one 35 s after it began. The flag is stored so that stop can
            // cancel the wait.
            auto timer = self->arm(kConfigRetryMs, [](HttpProxyServiceP2P &s) { s.configStep(); });
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_config_timer = timer;
        }
    });
}

// Takes the proxy address from the host, creates the logic object if there is none, and makes a
// connect due. A repeated call keeps the existing object and replaces the running check. Without a
// link host, or with one that cannot be split, nothing is started.
void HttpProxyServiceP2P::startP2PServer() {
    InfoL << "Starting P2P Server";
    auto h = m_host.lock();
    const std::string host = h ? h->p2pLinkHost() : std::string();
    if (host.empty()) {
        ErrorL << "Failed to get link host";
        return;
    }
    p2sp::P2PLogicConfig config;
    P2PAccessConfig access;
    bool exists = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        try {
            // Must come before m_config is copied below, because the logic object is created from
            // that copy and needs the proxy address in it.
            p2sp::splitUrl(host, m_config.proxy_host, m_config.proxy_port);
        } catch (const std::exception &ex) {
            ErrorL << "Failed to get link host: " << ex.what();
            return;
        }
        config = m_config;
        access = m_access_config;
        exists = m_p2p_logic != nullptr;
    }
    // Done outside the lock because createLogic takes m_mutex for the manager.
    if (!exists) {
        std::weak_ptr<HttpProxyServiceP2P> weak_self = shared_from_this();
        // The handler holds a weak pointer: the service owns the logic object, and a shared
        // pointer in its handler could keep both alive.
        auto logic = createLogic(config, access, [weak_self](const p2sp::P2PLogicEvent &event) {
            if (auto self = weak_self.lock()) {
                self->onP2PEvent(event);
            } else {
                WarnL << "P2P event:" << event.type << " P2P msg:" << event.message;
            }
        });
        if (!logic) {
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_p2p_logic = logic;
    }
    // Due at once, but the connect is made by the check. Called at 10000 ms, it is due at 10000,
    // the first check comes at 12000, and the log shows 2000.
    startP2PConnect(0);
    // "p2p_conn_task": one 2000 ms check per service, re-armed here.
    auto timer = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<HttpProxyServiceP2P> weak_self = shared_from_this();
    // Written out rather than using arm, which fires once. Returning the interval keeps the task
    // running; returning 0 ends it when its flag is set or the service has stopped.
    m_clock->delay(kConnectCheckMs, [weak_self, timer]() -> uint64_t {
        auto self = weak_self.lock();
        if (!self || *timer || self->m_stopped) {
            return 0;
        }
        self->connectCheck();
        return kConnectCheckMs;
    });
    std::lock_guard<std::mutex> lock(m_mutex);
    // Sets the flag of the previous check, which then ends at its next tick, so that two checks do
    // not go on side by side.
    cancel(m_p2p_connect_timer);
    m_p2p_connect_timer = timer;
}

// Only notes when the next connect is due; connectCheck makes it. A newer call overwrites an older
// one, so at most one connect is waiting. The due time is written before the flag: the other way
// round, a check between the two could act on an older time.
void HttpProxyServiceP2P::startP2PConnect(int64_t delayMs) {
    WarnL << "delay " << delayMs << " start hole connect";
    m_p2p_connect_due_ms = m_clock->nowMs() + delayMs;
    m_p2p_connect_pending = true;
}

void HttpProxyServiceP2P::rearmConnect(int64_t delayMs) {
    if (hasLogic()) {
        startP2PConnect(delayMs);
    }
}

// True when a logic object exists but carries no traffic, either because it has no connection or
// because the current link is another one. False when P2P was not started.
bool HttpProxyServiceP2P::isUnused(int currentLink) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_p2p_logic && (!m_quic_conn || currentLink != ZVLINK_P2P);
}

// Copies the pointer and calls without the lock, so a logic object that answers with an event at
// once does not block on m_mutex in onP2PEvent.
void HttpProxyServiceP2P::setNetworkAddress(const std::string &ipv4, const std::string &ipv6) {
    p2sp::P2PLogic::Ptr logic;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        logic = m_p2p_logic;
    }
    if (logic) {
        logic->setNetworkAddress(ipv4, ipv6);
    }
}

// One tick of the repeating check. Delays are therefore rounded up to its rhythm: with ticks at 0,
// 2000, 4000 and 6000 ms, a connect due at 5500 is made at 6000.
void HttpProxyServiceP2P::connectCheck() {
    p2sp::P2PLogic::Ptr logic;
    std::string remote;
    int failMax = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        logic = m_p2p_logic;
        remote = m_config.remote_id;
        failMax = m_access_config.p2p_sdk_config.p2p_heart_fail_max;
    }
    const int64_t now = m_clock->nowMs();
    if (!logic || !m_p2p_connect_pending || now < m_p2p_connect_due_ms) {
        return;
    }
    auto host = m_host.lock();
    // This is the host's failure count, not m_p2p_fail_count, which counts failed hole punching. A
    // host that is gone counts as zero failures.
    const int fails = host ? host->p2pFailCount() : 0;
    WarnL << "start P2P Connect: " << (now - m_p2p_connect_due_ms) << " p2p fail cnt:" << fails << "-"
          << failMax;
    // With a maximum of 3, counts 0, 1 and 2 still connect and 3 suspends. A maximum of 0 suspends
    // at once.
    if (fails < failMax) {
        // Cleared before connect, because a failure reported during that call sets it again
        // through onP2PEvent; clearing it afterwards would lose the retry.
        m_p2p_connect_pending = false;
        logic->connect(remote);
    } else {
        // The pending flag stays set, so the same request comes up again after kSuspendMs and the
        // host's count is read anew.
        m_p2p_connect_due_ms = now + kSuspendMs;
        WarnL << "禁用P2P " << kSuspendMs;
    }
}

// Takes the result of a connect. Type 1 is success, and with QUIC enabled the connection goes to
// the host; other types arm another connect. Either result may also arm the hole punching report.
void HttpProxyServiceP2P::onP2PEvent(const p2sp::P2PLogicEvent &event) {
    WarnL << "P2P event:" << event.type;
    WarnL << "P2P msg:" << event.message;
    WarnL << "P2P con result:" << (event.type == 1 ? "Success" : "Fail");
    // An event that arrives after stop must not bring a new connection or timer to a stopped
    // service.
    if (m_stopped) {
        return;
    }
    P2PAccessConfig access;
    bool enableXquic = false;
    p2sp::P2PLogic::Ptr logic;
    std::string remote;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        access = m_access_config;
        enableXquic = m_nas_sdk_info.enableXquic;
        logic = m_p2p_logic;
        remote = m_config.remote_id;
    }
    if (event.type == 1) {
        WarnL << "P2P con result:" << (enableXquic ? "Enable Quic" : "Disable Quic");
        if (enableXquic && logic) {
            std::shared_ptr<ZVUDPConnection> old;
            {
                // The old connection is taken out under the lock and closed after it, before the
                // new one is asked for, so the service holds one connection at a time.
                std::lock_guard<std::mutex> lock(m_mutex);
                old.swap(m_quic_conn);
            }
            if (old) {
                WarnL << "已有 quic connnection closing";
                old->close();
            }
            auto con = logic->getConnection(remote);
            if (auto client = std::dynamic_pointer_cast<ZVTransportClient>(con)) {
                // The NAS presents the configured certificate; the client
                // accepts that one only.
                client->setCertFile(p2sp::Config::Instance().certPath());
            }
            if (con) {
                auto host = m_host.lock();
                // The host receives a weak pointer. The shared one is stored in m_quic_conn, and
                // only after the host has accepted; a refused connection is closed and not kept.
                const bool taken = host && host->setQuicConnect(con);
                if (taken) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_quic_conn = con;
                } else {
                    ErrorL << "set quic connect fail";
                    con->close();
                }
            }
        }
    } else {
        const int fails = ++m_p2p_fail_count;
        // The first failure is retried after the fixed short-cut delay kFirstFailDelayMs, later
        // ones after the interval from the access configuration.
        startP2PConnect(fails == 1 ? kFirstFailDelayMs : access.p2p_sdk_config.p2p_hole_check_interval);
    }
    const auto &sdk = access.p2p_sdk_config;
    if (m_hole_report_pending && sdk.data_report_mute == 1) {
        // With the tunnel switched on, the report waits at least kMinHoleReportDelayMs, because
        // p2pReportHandle reads the tunnel's state when it fires and adds it as a second row. A
        // configured delay of 0 thus still gives the minimum. Without the tunnel it goes out
        // without delay.
        const int64_t delay =
            sdk.pg_p2p_start == 1 ? std::max<int64_t>(sdk.pg_p2p_start_delay, kMinHoleReportDelayMs) : 0;
        auto timer =
            arm(static_cast<uint64_t>(delay), [event](HttpProxyServiceP2P &s) { s.p2pReportHandle(event); });
        std::lock_guard<std::mutex> lock(m_mutex);
        // A newer event replaces a report that is still waiting: a failure followed by a success
        // within the delay is reported as the success.
        cancel(m_hole_report_timer);
        m_hole_report_timer = timer;
    }
}

// Handles the loss of the link; a connected notice is just logged. The connection is dropped
// first, then the code decides between fetching a new key and simply connecting again.
void HttpProxyServiceP2P::p2pConStatusChange(bool connected, P2P_STATUS_CODE code) {
    WarnL << "P2P状态改变: " << (connected ? 1 : 0);
    if (connected) {
        return;
    }
    std::shared_ptr<ZVUDPConnection> con;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        con.swap(m_quic_conn);
    }
    if (con) {
        con->close();
    }
    if (code == P2P_STATUS_KEY_REFUSED) {
        // Set before the cloud configuration is restarted, so that the link information it brings
        // finds the flag in onLinkInfo and starts the server again. No connect is armed on this
        // path, since it would use the key that was just refused.
        m_p2p_config_refresh = true;
        if (auto host = m_host.lock()) {
            host->cancelCloudConfig();
        }
        // Kept so that stopAgent cancels it: a stopped agent fetches nothing.
        auto timer = arm(kRefreshDelayMs, [](HttpProxyServiceP2P &s) {
            WarnL << "update p2p config";
            if (auto host = s.m_host.lock()) {
                host->restartCloudConfig();
            }
        });
        std::lock_guard<std::mutex> lock(m_mutex);
        cancel(m_refresh_timer);
        m_refresh_timer = timer;
        return;
    }
    startP2PConnect(kFirstFailDelayMs);
}

// Sends one report with a row for this link (ptype 2) and, if the tunnel is present, one for the
// tunnel (ptype 1). A punched IPv6 hole beside a tunnel that is down gives a first row with flag 1
// and ipVersion 6 and a second with flag 0.
void HttpProxyServiceP2P::p2pReportHandle(const p2sp::P2PLogicEvent &event) {
    // The exchange lets a single caller through, so two timers firing close together send one
    // report, and later events find the flag cleared and arm none.
    if (!m_hole_report_pending.exchange(false)) {
        return;
    }
    int pgStart = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pgStart = m_access_config.p2p_sdk_config.pg_p2p_start;
    }
    std::vector<P2PHolePunchingData> rows;
    P2PHolePunchingData p2p;
    p2p.id = event.local_id;
    p2p.pid = event.remote_id;
    p2p.ptype = 2;
    p2p.nat = event.local_nat.nat_type;
    p2p.rnat = event.remote_nat.nat_type;
    p2p.flag = event.type == 1 ? 1 : 0;
    p2p.holeTime = static_cast<int32_t>(event.hole_time);
    p2p.ipVersion = event.ipv6 ? 6 : 4;
    p2p.event = event.type;
    p2p.errcode = event.message;
    p2p.stunStatus = event.stun_status;
    p2p.signalStatus = event.signal_status;
    p2p.nasStatus = event.nas_status;
    p2p.ipv4Nat = event.ipv4_nat;
    p2p.ipv4HoleResult = event.ipv4_hole_result;
    p2p.ipv6Nat = event.ipv6_nat;
    p2p.ipv6HoleResult = event.ipv6_hole_result;
    p2p.ipPair = event.ip_pair;
    rows.push_back(p2p);
    auto host = m_host.lock();
    // The host is asked for the tunnel state when pg_p2p_start is 1; otherwise a default state is
    // used.
    const P2PStartupHost::TunnelState tunnel =
        pgStart == 1 && host ? host->tunnelState() : P2PStartupHost::TunnelState();
    if (tunnel.present) {
        P2PHolePunchingData pg;
        pg.id = event.local_id;
        pg.pid = event.remote_id;
        pg.ptype = 1;
        pg.flag = tunnel.up ? 1 : 0;
        pg.holeTime = tunnel.poleTime;
        pg.ipVersion = tunnel.ipVersion;
        rows.push_back(pg);
    }
    sendHoleReport(rows);
}

// Reports the start of congestion, not its end, and needs a logic object. The notice carries no
// figures, so they are read from the host's connection statistics.
void HttpProxyServiceP2P::p2pTransportCongestion(bool congested) {
    if (!congested || !hasLogic()) {
        return;
    }
    auto host = m_host.lock();
    const ZVConnectionStats stats = host ? host->conStatus() : ZVConnectionStats();
    reportCongestion(2, static_cast<int>(stats.local_send_bitrate),
                     static_cast<int>(stats.local_recv_bitrate), static_cast<int>(stats.local_send_queue),
                     static_cast<int>(stats.peer_send_queue), static_cast<int>(stats.rtt));
}

void HttpProxyServiceP2P::pgTransportCongestion(int sendBw, int recvBw, int localSendBufUse,
                                                int peerSendBufUse) {
    auto host = m_host.lock();
    if (host && host->tunnelState().present) {
        // Round-trip time is passed as 0 because the tunnel's notice does not include one.
        reportCongestion(1, sendBw, recvBw, localSendBufUse, peerSendBufUse, 0);
    }
}

// Common path for both links. The ids are copied and the report switch is read under the lock,
// which ends before sendCongestion takes it again.
void HttpProxyServiceP2P::reportCongestion(int ptype, int sendBw, int recvBw, int localUse, int peerUse,
                                           int rtt) {
    P2PCongestionData data;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_access_config.p2p_sdk_config.data_report_mute != 1) {
            return;
        }
        data.id = m_config.local_id;
        data.pid = m_config.remote_id;
    }
    data.ptype = ptype;
    data.linkEtype = 1;
    // The queue or buffer figures of the two sides go into the SendRate fields, while the bit
    // rates go into sendBw and recvBw.
    data.appSendRate = localUse;
    data.nasSendRate = peerUse;
    data.rtt = rtt;
    data.sendBw = sendBw;
    data.recvBw = recvBw;
    sendCongestion(data, ptype == 1);
}

// Cancels the timers and gives up the connection and the logic object. The configuration, the
// local id, the gateway clients and the logic manager stay for a later start.
void HttpProxyServiceP2P::stop() {
    // Set first, so that timers, fetch results and events already under way on other threads back
    // out while the rest is taken down.
    m_stopped = true;
    std::shared_ptr<ZVUDPConnection> con;
    p2sp::P2PLogic::Ptr logic;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        cancel(m_p2p_connect_timer);
        cancel(m_hole_report_timer);
        cancel(m_config_timer);
        cancel(m_refresh_timer);
        // Swapped out under the lock and closed after it: a close that reports back through
        // p2pConStatusChange then finds no connection and can take m_mutex.
        con.swap(m_quic_conn);
        logic.swap(m_p2p_logic);
    }
    if (con) {
        con->close();
    }
    if (logic) {
        std::string remote = logicConfig().remote_id;
        logic->disconnect(remote);
    }
    // Lets the next onStartTypeP2P prepare again, which is also what clears m_stopped.
    m_p2p_prepared = false;
    m_p2p_connect_pending = false;
}

// The real clients.

bool HttpProxyServiceP2P::initGateway(const GatewayCenterConfig &config) {
    // The three clients are built completely before they are stored together under the lock, so
    // fetchConfig sees them all or none. If the gateway cannot be set up, the ones from before
    // remain.
    auto center = std::make_shared<ApiGatewayCenter>();
    if (!center->init(config)) {
        return false;
    }
    auto com = std::make_shared<ApiComHttp>();
    com->setReportCommonInfo(kSdkVersion, "app", kPlatform);
    com->setGateWayCenter(center);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gateway_center = center;
    m_com_http = com;
    m_api_access = std::make_shared<ApiAccessConfig>();
    return true;
}

// Chains three requests: the access URL through the gateway, the P2P configuration, then the SDK
// information of the NAS. A failure at one step ends the chain with ok false and empty structures.
// done can run before this returns, so a caller must not hold m_mutex.
void HttpProxyServiceP2P::fetchConfig(
    std::function<void(bool ok, const P2PAccessConfig &, const SDKInfo &)> done) {
    std::shared_ptr<ApiGatewayCenter> center;
    std::shared_ptr<ApiAccessConfig> access;
    std::shared_ptr<ApiComHttp> com;
    p2sp::P2PLogicConfig config;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        center = m_gateway_center;
        access = m_api_access;
        com = m_com_http;
        config = m_config;
    }
    auto fail = [done]() { done(false, P2PAccessConfig(), SDKInfo()); };
    if (!center || !access || !com) {
        fail();
        return;
    }
    std::weak_ptr<HttpProxyServiceP2P> weak_self = shared_from_this();
    // Weak because the callback is handed to the gateway client itself; a shared pointer in it
    // could make the client keep itself alive.
    std::weak_ptr<ApiGatewayCenter> weak_center = center;
    auto onAccess = [weak_self, weak_center, access, com, config, done,
                     fail](const toolkit::SockException &ex, const p2sp::Parser &response, std::string body) {
        if (ex || response.status() != "200") {
            ErrorL << "获取gateway center access url失败";
            fail();
            return;
        }
        Json::Value root;
        Json::CharReaderBuilder builder;
        std::string errs;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        const bool json =
            reader->parse(body.data(), body.data() + body.size(), &root, &errs) && root.isObject();
        // The object test comes first because looking up a name in a JSON array throws. An empty
        // array or a code given as the text "0" is refused; the number 0 passes.
        if (!json || !root["code"].isInt() || root["code"].asInt() != 0) {
            const std::string msg = json && root["message"].isString() ? root["message"].asString() : "";
            ErrorL << "gateway access url errMsg:" << msg;
            fail();
            return;
        }
        auto center = weak_center.lock();
        // The gateway client can be gone by the time the answer arrives, for example when a new
        // initGateway replaced it. The chain then ends as a failure.
        if (!weak_self.lock() || !center) {
            fail();
            return;
        }
        access->getP2PConfig(center, [weak_self, com, config, done, fail](const ApiComResult &result,
                                                                          P2PAccessConfig &accessConfig) {
            if (result.getCode() != API_COM_SUCCESS) {
                ErrorL << static_cast<int>(result.getCode()) << " msg:" << result.getMessage();
                fail();
                return;
            }
            if (!weak_self.lock()) {
                fail();
                return;
            }
            std::string localId = config.local_id, remoteId = config.remote_id;
            // accessConfig is captured by copy: it is a reference parameter of the outer callback
            // and need not outlive it, while this answer comes later.
            com->getSDKVersion(localId, remoteId,
                               [weak_self, accessConfig, done, fail](const ApiComResult &r, SDKInfo &info) {
                                   if (r.getCode() != API_COM_SUCCESS) {
                                       ErrorL << static_cast<int>(r.getCode()) << " msg:" << r.getMessage();
                                       fail();
                                       return;
                                   }
                                   if (!weak_self.lock()) {
                                       fail();
                                       return;
                                   }
                                   done(true, accessConfig, info);
                               });
        });
    };
    // A request that could not be started is reported like a failed one, so configStep arms its
    // retry.
    if (!center->start(config.signaling_host, config.signaling_port, config.access_url, onAccess)) {
        ErrorL << "连接网关中心失败:" << 0;
        fail();
    }
}

// The manager and its signalling hooks are made on the first call and reused, while init and the
// access configuration are applied on each call. A null result makes startP2PServer give up before
// it arms a connect.
p2sp::P2PLogic::Ptr HttpProxyServiceP2P::createLogic(const p2sp::P2PLogicConfig &config,
                                                     const P2PAccessConfig &access, EventHandler handler) {
    std::shared_ptr<p2sp::P2PLogicManager> manager;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_logic_manager) {
            m_logic_manager =
                std::make_shared<p2sp::P2PLogicManager>(toolkit::EventPollerPool::Instance().getPoller(true));
            m_logic_manager->setHooks(p2sp::P2PSignaling::logicHooks());
        }
        manager = m_logic_manager;
    }
    if (!manager->init()) {
        ErrorL << "Failed to init p2p logic manager";
        return nullptr;
    }
    // Given to the manager before create, so the new logic object starts under the configuration
    // just fetched.
    manager->setAccessConfig(access);
    auto logic = manager->create(config, handler);
    if (!logic) {
        ErrorL << "P2PLogicManager::create failed (init error or duplicate local_id)";
    }
    return logic;
}

// Without a client, which initGateway creates, the rows are dropped. A failed send is logged and
// not repeated, as p2pReportHandle has already cleared its flag. The callback captures nothing, so
// it can run after the service is gone.
void HttpProxyServiceP2P::sendHoleReport(const std::vector<P2PHolePunchingData> &rows) {
    std::shared_ptr<ApiComHttp> com;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        com = m_com_http;
    }
    if (!com) {
        return;
    }
    com->reportP2PHoleInfo(rows, [](const ApiComResult &result) {
        if (result.getCode() != API_COM_SUCCESS) {
            ErrorL << static_cast<int>(result.getCode()) << " msg:" << result.getMessage();
        } else {
            InfoL << "打洞信息上报" << result.getMessage();
        }
    });
}

// relayTunnel affects just the log text; the link type itself is already in data.ptype.
void HttpProxyServiceP2P::sendCongestion(const P2PCongestionData &data, bool relayTunnel) {
    std::shared_ptr<ApiComHttp> com;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        com = m_com_http;
    }
    if (!com) {
        return;
    }
    com->reportCongestionInfo(data, [relayTunnel](const ApiComResult &result) {
        if (result.getCode() != API_COM_SUCCESS) {
            ErrorL << static_cast<int>(result.getCode()) << " msg:" << result.getMessage();
        } else {
            InfoL << (relayTunnel ? "PG拥塞上报" : "拥塞上报") << result.getMessage();
        }
    });
}

} // namespace ZVN
