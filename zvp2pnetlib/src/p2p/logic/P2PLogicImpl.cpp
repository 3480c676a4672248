/*
 * Sets up peer-to-peer connections by hole punching, with one session per remote id and one
 * controller per session for NAT detection and sending. A repeating tick restarts everything after
 * a network change, resolves the STUN host and sends "connect-peer" for initiator sessions whose
 * NAT detection is complete. The peer's answer then selects an IPv4 strategy from the two NAT
 * types, carried out partly here and partly by messages telling the peer to send. An initiator's
 * outcome reaches the handler once, through resultEvent(). m_mutex guards the session map, the
 * spare controller and the signalling client, while controllers are driven outside it. Hooks
 * belong before init(), which needs the object to be owned by a shared_ptr.
 */
#include "p2p/logic/P2PLogicImpl.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <vector>

#include <openssl/rand.h>

#include "Network/ZVSocketUtil.h"
#include "Network/sockutil.h"
#include "Thread/WorkThreadPool.h"
#include "Util/SpdLogStream.h"
#include "Util/util.h"
#include "p2p/hole/P2PHolePuncher.h"
#include "p2p/UUIDv4.h"

namespace p2sp {

namespace {

using ull = unsigned long long;

// These strings travel in the type field of signalling messages, so both ends must use the same
// ones. The send-data names are also copied into ipv4_config.p2p_signaling.
constexpr const char *kConnectPeer = "connect-peer";
constexpr const char *kConnectResponse = "connect-response";
constexpr const char *kSendData = "send-data-to-peer";
constexpr const char *kSendDataResponse = "send-data-to-peer-response";
constexpr const char *kSendMulti = "send-data-to-multiple-peer";
constexpr const char *kSendMultiResponse = "send-data-to-multiple-peer-response";
constexpr const char *kNasConfigResponse = "get-nas-config-response";

// A host without NAT, or behind a full cone, accepts datagrams from any source once its mapping
// exists. One such side is enough for ipv4Strategy() to let both ends send at once.
bool lowNat(int t) {
    return t == NAT_NONE || t == NAT_FULL_CONE;
}
// Both types keep one public port for all destinations but drop datagrams from hosts they have not
// sent to. The port-restricted one checks the source port as well as the address, so the side
// behind it has to send first.
bool coneNat(int t) {
    return t == NAT_RESTRICTED_CONE || t == NAT_PORT_RESTRICTED_CONE;
}

} // namespace

// The result timer finds its session by remote id alone. Left running, it could report on a newer
// session with the same id.
P2PLogicImpl::P2PLogicSession::~P2PLogicSession() {
    if (result_task) {
        result_task->cancel();
    }
    if (expiry_task) {
        expiry_task->cancel();
    }
}

// The poller's clock and the default controller factory are in place from the start, so the object
// works without setHooks().
P2PLogicImpl::P2PLogicImpl(const toolkit::EventPoller::Ptr &poller)
    : m_poller(poller), m_time(pollerTimeSource(poller)) {
    m_hooks.controllerFactory = P2PLogicController::controllerFactory();
}

P2PLogicImpl::~P2PLogicImpl() {
    // destroy() leaves m_sessions alone because reInit() also calls it and keeps running sessions.
    // They are therefore released separately here.
    destroy();
    // Controllers close their sockets as they go: never under the lock.
    decltype(m_sessions) sessions;
    {
        std::lock_guard<std::recursive_mutex> lk(m_mutex);
        sessions.swap(m_sessions);
    }
}

// Call this before init(), which reads the signalling factory and arms the tick on m_time.
void P2PLogicImpl::setHooks(P2PLogicHooks hooks) {
    m_hooks = std::move(hooks);
    // makeController() calls the factory without a check, so an empty hook is replaced by the
    // default.
    if (!m_hooks.controllerFactory) {
        m_hooks.controllerFactory = P2PLogicController::controllerFactory();
    }
    if (m_hooks.timeSource) {
        m_time = m_hooks.timeSource;
    }
    if (m_hooks.clientConnectionFactory) {
        // This is a static setting of the puncher, not tied to this instance. An empty hook leaves
        // the factory already set there in place.
        P2PHolePuncher::setClientConnectionFactory(m_hooks.clientConnectionFactory);
    }
}

// Supplies the settings up front: when called before init(), NAT detection starts at once. Unlike
// onAccessConfig(), it touches no controller and no resolved STUN address.
void P2PLogicImpl::setAccessConfig(const P2PAccessSettings &config) {
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    m_access_config = config;
    m_access_known = true;
}

// Returns false just when key generation fails, which happens before the signalling client and the
// tick exist. The configuration and handler are already stored by then.
bool P2PLogicImpl::init(const P2PLogicConfig &config, const EventHandler &handler) {
    P2PLogicConfig copy;
    {
        std::lock_guard<std::recursive_mutex> lk(m_mutex);
        m_config = config;
        m_handler = handler;
        if (m_access_known) {
            m_config.server_time = static_cast<int64_t>(m_access_config.server_time);
        }
        // Copied after server_time is filled in, so the signalling client gets the updated value
        // and can be set up without the lock.
        copy = m_config;
    }
    // The NAS side owns the key and hands it over in "connect-response"; an app client starts with
    // an empty one. A fresh 32-byte (256-bit) key is drawn on each init(), restarts included.
    if (copy.client_type == P2P_CLIENT_NAS) {
        uint8_t key[32];
        if (RAND_bytes(key, sizeof(key)) != 1) {
            PrintE("Failed to generate AES key");
            return false;
        }
        // The explicit length matters: random bytes may contain zeros, which would cut short a
        // C-string assignment.
        m_aes_key.assign(reinterpret_cast<const char *>(key), sizeof(key));
    }
    auto factory =
        m_hooks.signalingFactory ? m_hooks.signalingFactory : P2PLogicSignaling::clientFactory(nullptr);
    auto client = factory(m_poller);
    {
        std::lock_guard<std::recursive_mutex> lk(m_mutex);
        // Stored before start(), so that a notification raised while starting already finds the
        // client through signaling().
        m_signaling = client;
    }
    if (client) {
        client->init(copy, m_access_known, std::weak_ptr<P2PSignalingNotify>(shared_from_this()));
        client->start();
    }
    std::weak_ptr<P2PLogicImpl> weak_self = shared_from_this();
    // The first tick comes after 1 ms. After that the returned value is the delay to the next one,
    // and 0 ends the task. The weak pointer keeps the timer from holding the object alive.
    m_update_task = m_time->doDelayTask(1, [weak_self]() -> uint64_t {
        auto self = weak_self.lock();
        if (!self) {
            return 0;
        }
        self->onTick();
        return kTickMs;
    });
    // From here on setNetworkAddress() may request a restart, since a tick exists to carry it out.
    m_tick_armed = true;
    // With the access configuration known, detection starts now, so that
    // the first "connect-peer" (either side's) finds the NAT detected.
    if (m_access_known) {
        keepSpare(makeController());
    }
    return true;
}

// Stops the tick, the spare controller and the signalling client but keeps the sessions. A second
// call finds these members empty and does nothing.
void P2PLogicImpl::destroy() {
    if (m_update_task) {
        m_update_task->cancel();
        m_update_task.reset();
    }
    m_tick_armed = false;
    P2PLogicController::Ptr spare;
    P2PLogicSignaling::Ptr client;
    {
        // Both are moved out under the lock and destroyed after it, because their destroy() may
        // take locks of its own.
        std::lock_guard<std::recursive_mutex> lk(m_mutex);
        spare.swap(m_spare);
        client.swap(m_signaling);
    }
    if (spare) {
        spare->destroy();
    }
    if (client) {
        client->destroy();
    }
}

// Restarts with the stored configuration, including an address set since by setNetworkAddress().
// Copies are passed because init() overwrites m_config and m_handler.
void P2PLogicImpl::reInit() {
    destroy();
    P2PLogicConfig config;
    EventHandler handler;
    {
        std::lock_guard<std::recursive_mutex> lk(m_mutex);
        config = m_config;
        handler = m_handler;
    }
    init(config, handler);
    bool have = false;
    {
        std::lock_guard<std::recursive_mutex> lk(m_mutex);
        have = m_spare != nullptr;
    }
    // init() makes a spare when the access configuration is known. Otherwise one is made here, and
    // its detection waits for onAccessConfig().
    if (!have) {
        keepSpare(makeController());
    }
}

// Takes over the controller. If the slot is free, the swap leaves the local pointer null and
// nothing is destroyed; a null argument is harmless too.
void P2PLogicImpl::keepSpare(P2PLogicController::Ptr controller) {
    {
        std::lock_guard<std::recursive_mutex> lk(m_mutex);
        if (!m_spare) {
            m_spare.swap(controller);
        }
    }
    // A controller that lost the race goes outside the lock.
    if (controller) {
        controller->destroy();
    }
}

bool P2PLogicImpl::protocolCarriesKey() const {
    // A plain signalling server never sees the key (it would travel in the
    // clear), so the peer could not open sealed datagrams: punch unsealed.
    return m_config.signaling_protocol == P2P_SIGNALING_GATEWAY;
}

// An empty key means unsealed punching. It is also empty on an app client, which gets the key per
// session from the peer's "connect-response".
std::string P2PLogicImpl::punchKey() const {
    return protocolCarriesKey() ? m_aes_key : std::string();
}

// Returns a counted reference, so the caller can use the client without the lock even if destroy()
// swaps it out meanwhile.
P2PLogicSignaling::Ptr P2PLogicImpl::signaling() {
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    return m_signaling;
}

// Moves work onto the poller, so session changes requested from other threads run there. The task
// is dropped if the object has gone by then.
void P2PLogicImpl::post(std::function<void(P2PLogicImpl &)> fn) {
    std::weak_ptr<P2PLogicImpl> weak_self = shared_from_this();
    auto task = [weak_self, fn = std::move(fn)]() {
        if (auto self = weak_self.lock()) {
            fn(*self);
        }
    };
    // With an injected clock, tasks go through it as zero-delay timers, so whoever drives that
    // clock also decides when they run.
    if (m_hooks.timeSource) {
        m_time->doDelayTask(0, [task]() -> uint64_t {
            task();
            return 0;
        });
    } else {
        // The false argument prevents the task from running inline when the caller is already on
        // the poller thread, so it starts after the caller has moved on.
        m_poller->async(task, false);
    }
}

// One pass of the main loop. The checks are ordered: restart, signalling connection, access
// configuration, STUN lookup, then punching.
void P2PLogicImpl::onTick() {
    if (m_network_changed) {
        PrintI("Network changed, restart p2p logic.");
        reInit();
        m_network_changed = false;
        return;
    }
    auto client = signaling();
    // Without signalling nothing can be agreed with a peer. Waiting initiator sessions are still
    // ended by their result timer, which then reports "signaling disconnect."
    if (!client || !client->isConnected()) {
        return;
    }
    // Over the gateway, resolving and punching wait for the access configuration. Other protocols
    // go on without it.
    if (m_config.signaling_protocol == P2P_SIGNALING_GATEWAY && !m_access_known) {
        return;
    }
    if (m_last_stun_resolve == 0 || now() - m_last_stun_resolve >= kStunResolveMs) {
        // Stamped before the lookup starts, so ticks that pass during a slow one do not launch
        // another.
        m_last_stun_resolve = now();
        std::string host;
        uint16_t port = 0;
        {
            std::lock_guard<std::recursive_mutex> lk(m_mutex);
            host = m_access_config.p2p_stun_url;
            port = static_cast<uint16_t>(m_access_config.p2p_stun_port);
        }
        if (!host.empty()) {
            resolveStun(host, port);
        }
    }
    holePunchPass();
}

// Name lookup blocks, so it runs on a worker thread instead of the poller. Each address family is
// tried separately, and a failed one leaves its string empty for storeStunAddress().
void P2PLogicImpl::resolveStun(const std::string &host, uint16_t port) {
    std::weak_ptr<P2PLogicImpl> weak_self = shared_from_this();
    toolkit::WorkThreadPool::Instance().getPoller()->async(
        [weak_self, host, port]() {
            auto start = toolkit::getCurrentMillisecond();
            std::string ip4, ip6;
            uint16_t port4 = 0, port6 = 0;
            sockaddr_in6 a6{};
            int len6 = 0;
            if (ZVN::ZVSocketUtil::getDomainIPV6(host, port, &a6, &len6)) {
                ZVN::ZVSocketUtil::getIpAndPort(reinterpret_cast<sockaddr *>(&a6), ip6, port6);
            }
            sockaddr_in a4{};
            int len4 = 0;
            if (ZVN::ZVSocketUtil::getDomainIPV4(host, port, &a4, &len4)) {
                ZVN::ZVSocketUtil::getIpAndPort(reinterpret_cast<sockaddr *>(&a4), ip4, port4);
            }
            PrintI("Parse stun url(%s) time:%llu ms  ipv4:%s:%hu ipv6:%s:%hu \n", host,
                   static_cast<ull>(toolkit::getCurrentMillisecond() - start), ip4, port4, ip6, port6);
            if (auto self = weak_self.lock()) {
                self->storeStunAddress(ip4, port4, ip6, port6);
            }
        },
        false);
}

// An empty address means that lookup failed, and the earlier result is kept. Running controllers
// are not told; the address reaches them when one is made or when an initiator session starts.
void P2PLogicImpl::storeStunAddress(const std::string &ipv4, uint16_t ipv4Port, const std::string &ipv6,
                                    uint16_t ipv6Port) {
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    if (!ipv4.empty()) {
        m_stun_ipv4 = ipv4;
        m_stun_ipv4_port = ipv4Port;
    }
    if (!ipv6.empty()) {
        m_stun_ipv6 = ipv6;
        m_stun_ipv6_port = ipv6Port;
    }
}

// Copies everything under one lock, so the configuration, settings and STUN addresses belong
// together even if another thread is changing them.
P2PLogicImpl::Snapshot P2PLogicImpl::snapshot() {
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    return Snapshot{m_config, m_access_config, m_stun_ipv4, m_stun_ipv4_port, m_stun_ipv6, m_stun_ipv6_port};
}

// Returns null when the factory does, which callers must allow for.
P2PLogicController::Ptr P2PLogicImpl::makeController() {
    // Controllers are made and driven outside the lock: their sockets take
    // locks of their own, which their read callbacks hold while they report.
    auto now = snapshot();
    auto ctl = m_hooks.controllerFactory(m_poller);
    if (!ctl) {
        return nullptr;
    }
    ctl->setAESKey(punchKey());
    ctl->setNetworkAddress(now.config.ipv4_address, now.config.ipv6_address);
    ctl->setAccessConfig(now.access);
    ctl->init(now.config, std::weak_ptr<P2PControllerNotify>(shared_from_this()));
    // Until the settings are known the controller is prepared but idle, and onAccessConfig()
    // starts its detection. The STUN addresses may still be empty here if the lookup has not
    // finished.
    if (m_access_known) {
        ctl->setStunAddress(now.stun4, now.port4, now.stun6, now.port6);
        ctl->startNatTraversal();
    }
    return ctl;
}

// True means the request was queued, not that the peer was reached; the outcome comes through the
// handler. An existing session with this peer is dropped and the new attempt gets a new session
// id.
bool P2PLogicImpl::connect(const std::string &remoteId) {
    std::string localId;
    {
        // Any thread: a restart may be rewriting the configuration.
        std::lock_guard<std::recursive_mutex> lk(m_mutex);
        localId = m_config.local_id;
    }
    if (remoteId == localId) {
        PrintE("Invalid parameters, local_id:%s, remote_id:%s", localId, remoteId);
        return false;
    }
    post([remoteId](P2PLogicImpl &self) {
        self.removeSession(remoteId);
        self.createSession(remoteId, true, std::string());
    });
    return true;
}

// Removal cancels the result timer, so a pending attempt ends without an event. No message is sent
// to the peer.
void P2PLogicImpl::disconnect(const std::string &remoteId) {
    post([remoteId](P2PLogicImpl &self) { self.removeSession(remoteId); });
}

// Replaces any session with this peer. It takes the spare controller, which may already have its
// NAT detected, and prepares the next spare before returning. An empty sessionId gets a new UUID.
P2PLogicImpl::SessionPtr P2PLogicImpl::createSession(const std::string &remoteId, bool initiator,
                                                     const std::string &sessionId) {
    removeSession(remoteId);
    P2PLogicController::Ptr ctl;
    {
        std::lock_guard<std::recursive_mutex> lk(m_mutex);
        ctl.swap(m_spare);
    }
    if (!ctl) {
        ctl = makeController();
    }
    auto s = std::make_shared<P2PLogicSession>();
    s->session_id = sessionId.empty() ? generateUUIDv4() : sessionId;
    s->remote_id = remoteId;
    s->initiator = initiator;
    // For an initiator this means "connect-peer" is still to be sent; holePunchPass() clears it.
    // It has no effect on a responder.
    s->pending = true;
    s->controller = ctl;
    auto now = snapshot();
    const auto &access = now.access;
    if (ctl) {
        ctl->setAESKey(punchKey());
    }
    std::weak_ptr<P2PLogicImpl> weak_self = shared_from_this();
    // The spare may have been made before the STUN lookup finished, so an initiator detects again
    // with the latest address. A responder answers right away and keeps what the spare has found.
    if (initiator) {
        if (ctl) {
            ctl->reInit();
            ctl->setStunAddress(now.stun4, now.port4, now.stun6, now.port6);
            ctl->startNatTraversal();
        }
        // The clamp matters because of the unsigned cast: an interval of -1 would otherwise become
        // 18446744073709551615 ms. Responders get no result_task, and resultEvent() returns
        // without one, so only initiators reach the handler.
        auto deadline = static_cast<uint64_t>(std::max(0, access.p2p_hole_punch_total_interval));
        s->result_task = m_time->doDelayTask(deadline, [weak_self, remoteId]() -> uint64_t {
            if (auto self = weak_self.lock()) {
                self->resultEvent(remoteId);
            }
            return 0;
        });
    }
    // Zero means the session does not expire.
    if (access.p2p_session_expiry_time != 0) {
        std::weak_ptr<P2PLogicSession> weak_session = s;
        s->expiry_task =
            m_time->doDelayTask(static_cast<uint64_t>(std::max(0, access.p2p_session_expiry_time)),
                                [weak_self, weak_session, remoteId]() -> uint64_t {
                                    auto self = weak_self.lock();
                                    // The timer was set for one particular session. A newer one
                                    // under the same remote id must survive it, so the objects are
                                    // compared and not just the ids.
                                    if (self && self->findSession(remoteId) == weak_session.lock()) {
                                        self->removeSession(remoteId);
                                        PrintI("p2p session expired, remote_id:%s", remoteId);
                                    }
                                    return 0;
                                });
    }
    {
        std::lock_guard<std::recursive_mutex> lk(m_mutex);
        m_sessions[remoteId] = s;
    }
    // The old spare is in use now, so the next one starts detecting early for the following
    // connection.
    keepSpare(makeController());
    return s;
}

void P2PLogicImpl::removeSession(const std::string &remoteId) {
    // Declared outside the locked block so that the last reference, and with it the controller's
    // sockets, can go after the lock is released.
    SessionPtr gone;
    {
        std::lock_guard<std::recursive_mutex> lk(m_mutex);
        auto it = m_sessions.find(remoteId);
        if (it == m_sessions.end()) {
            return;
        }
        gone = it->second;
        m_sessions.erase(it);
        if (gone->result_task) {
            gone->result_task->cancel();
        }
        if (gone->expiry_task) {
            gone->expiry_task->cancel();
        }
        PrintI("remove session, remote_id:%s, remain:%d", remoteId, static_cast<int>(m_sessions.size()));
    }
}

// The returned pointer keeps the session alive even if it is removed from the map meanwhile.
P2PLogicImpl::SessionPtr P2PLogicImpl::findSession(const std::string &remoteId) {
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    auto it = m_sessions.find(remoteId);
    return it == m_sessions.end() ? nullptr : it->second;
}

P2PLogicImpl::SessionPtr P2PLogicImpl::sessionOf(const P2PSignalingInfo &info) {
    auto s = findSession(info.remote_id);
    if (s && s->session_id != info.session_id) {
        // A late message of an earlier attempt: its key and ports are stale.
        PrintW("Ignore %s of another session, remote_id:%s", info.type, info.remote_id);
        return nullptr;
    }
    return s;
}

size_t P2PLogicImpl::sessionCount() {
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    return m_sessions.size();
}

std::string P2PLogicImpl::sessionId(const std::string &remoteId) {
    auto s = findSession(remoteId);
    return s ? s->session_id : std::string();
}

void P2PLogicImpl::holePunchPass() {
    P2PLogicController::Ptr spare;
    decltype(m_sessions) sessions;
    {
        std::lock_guard<std::recursive_mutex> lk(m_mutex);
        spare = m_spare;
        // Working on a copy lets controllers be driven without the lock and lets sessions be
        // removed during the loop.
        sessions = m_sessions;
    }
    if (spare) {
        spare->update();
    }
    for (auto &pr : sessions) {
        auto &s = pr.second;
        // Sessions whose detection is still running are skipped and looked at again on the next
        // tick. Responders start from onConnectPeer() instead.
        if (s->punched || !s->pending || !s->initiator || !s->controller ||
            !s->controller->isNatTraversalCompleted()) {
            continue;
        }
        // This comes before the message is built, because setHolePunchInfo() asks the controller
        // for its data on this remote id.
        s->controller->startHolePunching(s->remote_id, s->session_id);
        P2PSignalingInfo msg;
        msg.type = kConnectPeer;
        msg.session_id = s->session_id;
        msg.proxy_ip = m_config.proxy_host;
        msg.proxy_port = m_config.proxy_port;
        setHolePunchInfo(s->remote_id, msg);
        send(msg);
        // Clearing the flag keeps the next tick from sending "connect-peer" again.
        s->pending = false;
        // The base for hole_time: a start at 1000 and a success at 1350 give 350 ms.
        s->start_time = now();
    }
}

// Fills in the ids and this side's NAT data. If the session has gone, the message is left as it
// was.
void P2PLogicImpl::setHolePunchInfo(const std::string &remoteId, P2PSignalingInfo &info) {
    auto s = findSession(remoteId);
    if (!s) {
        return;
    }
    info.local_id = m_config.local_id;
    info.remote_id = remoteId;
    P2PHolePunchInfo v4, v6;
    if (s->controller) {
        s->controller->getLocalHolePunchInfo(remoteId, v4, v6);
    }
    // A family is described to the peer when its detected NAT type lies above NAT_UDP_BLOCKING.
    // enable_ipv4 follows from that, while enable_ipv6 below comes from the configuration.
    if (v4.local_nat.nat_type > NAT_UDP_BLOCKING) {
        info.enable_ipv4 = true;
        info.ipv4_nat = v4.local_nat;
    }
    if (v6.local_nat.nat_type > NAT_UDP_BLOCKING) {
        info.ipv6_nat = v6.local_nat;
    }
    info.enable_ipv6 = m_config.enable_ipv6;
    if (info.ipv4_nat.local_ip == "0.0.0.0" || info.ipv4_nat.lan_local_ip == "0.0.0.0") {
        auto ip = toolkit::SockUtil::get_local_ip();
        if (info.ipv4_nat.local_ip == "0.0.0.0") {
            info.ipv4_nat.local_ip = ip;
        }
        if (info.ipv4_nat.lan_local_ip == "0.0.0.0") {
            info.ipv4_nat.lan_local_ip = ip;
        }
    }
}

void P2PLogicImpl::send(const P2PSignalingInfo &info) {
    // Between destroy() and the next init() there is no client, and the message is dropped.
    if (auto client = signaling()) {
        client->sendSignaling(info);
    }
}

void P2PLogicImpl::onConnectPeer(const P2PSignalingInfo &info) {
    if (m_config.client_type == P2P_CLIENT_APP) {
        // The app side only asks for connections; answering one would bind
        // its sockets to whoever sent it.
        PrintW("Ignore connect-peer on side app, remote_id:%s", info.remote_id);
        return;
    }
    const std::string peer = info.remote_id;
    // The responder takes the initiator's session id, so that every message
    // of the attempt names it.
    auto s = createSession(peer, false, info.session_id);
    if (s->controller) {
        // The controller must know the peer's addresses before the pair is read back and the
        // direct connection starts below.
        s->controller->onHolePunching(peer, s->session_id, info);
    }
    auto sessionId = info.session_id;
    post([peer, sessionId](P2PLogicImpl &self) {
        P2PSignalingInfo msg;
        msg.type = kConnectResponse;
        msg.session_id = sessionId;
        // The initiator adopts this key in onConnectPeerResponse(), provided the protocol is the
        // gateway's.
        msg.aes_key = self.m_aes_key;
        self.setHolePunchInfo(peer, msg);
        self.send(msg);
    });
    P2PHolePunchInfo v4, v6;
    if (s->controller) {
        s->controller->getLocalHolePunchInfo(peer, v4, v6);
    }
    if (info.enable_ipv6) {
        ipv6Step(v6);
    }
    if (s->controller) {
        // The responder chooses no IPv4 strategy. After this start it follows the initiator's
        // send-data messages.
        s->controller->startDirectConnect(peer, false);
    }
}

void P2PLogicImpl::onConnectPeerResponse(const P2PSignalingInfo &info) {
    auto s = sessionOf(info);
    if (!s || !s->controller) {
        return;
    }
    // Lets resultEvent() tell a peer that did not answer from punching that failed.
    s->answered = true;
    if (!info.aes_key.empty()) {
        if (protocolCarriesKey()) {
            s->controller->setAESKey(info.aes_key);
        } else {
            // Only the gateway carries a key, and the peer seals with its
            // key only then: a key added on the way would seal our
            // datagrams where the peer expects them plain.
            PrintW("Ignore aes_key of connect-response, signaling protocol:%d carries none, remote_id:%s",
                   m_config.signaling_protocol, info.remote_id);
        }
    }
    // The remote data goes in first, because the pair read back next supplies the remote NAT types
    // used to choose the strategy.
    s->controller->onRemoteHolePunchInfo(info.remote_id, info.ipv4_nat, info.ipv6_nat);
    P2PHolePunchInfo v4, v6;
    s->controller->getLocalHolePunchInfo(info.remote_id, v4, v6);
    if (info.enable_ipv4) {
        ipv4Strategy(v4);
    }
    if (info.enable_ipv6) {
        ipv6Step(v6);
    }
}

// Needs usable IPv6 on both sides; otherwise it does nothing and IPv4 carries on alone.
void P2PLogicImpl::ipv6Step(const P2PHolePunchInfo &info) {
    auto s = findSession(info.remote_id);
    if (s && s->controller && info.remote_nat.nat_type > NAT_UDP_BLOCKING &&
        info.local_nat.nat_type > NAT_UDP_BLOCKING) {
        s->controller->startDirectConnect(info.remote_id, true);
    }
}

// Runs on the initiator and decides who sends first, with which TTL and over how many ports. L is
// this side's NAT, R the peer's.
void P2PLogicImpl::ipv4Strategy(const P2PHolePunchInfo &info) {
    const int L = info.local_nat.nat_type;
    const int R = info.remote_nat.nat_type;
    PrintI("Start ipv4 hole punching, local_nat:%d, remote_nat:%d", L, R);
    auto s = findSession(info.remote_id);
    if (L == NAT_UDP_BLOCKING || R == NAT_UDP_BLOCKING || !s || !s->controller) {
        return;
    }
    auto &ctl = s->controller;
    const auto &id = info.remote_id;
    // A low TTL opens the sender's own NAT and may run out before the peer's; a high one is meant
    // to arrive.
    const unsigned high = static_cast<unsigned>(m_access_config.p2p_hole_punch_high_ttl);
    const unsigned low = static_cast<unsigned>(m_access_config.p2p_hole_punch_low_ttl);
    // Tried in every branch alongside the punching, since a direct path may exist anyway.
    ctl->startDirectConnect(id, false);
    if (lowNat(L) || lowNat(R)) {
        // Both ends send. A restricted cone whose filter still admits the
        // STUN server's second address reads as full cone; were that side
        // left to wait, the real filter would drop the other side's request
        // and neither would punch. A true full cone loses nothing by it.
        ctl->sendHolePunchRequest(id, high, false, false);
        sendDataMessage(kSendData, id, high, false, false);
    } else if (coneNat(L) && coneNat(R)) {
        // The peer opens its filter first with a low TTL, then responds. The flag makes
        // onSendDataToPeerResponse() send from here; as the response carries TTL 0, the high TTL
        // is used.
        sendDataMessage(kSendData, id, low, false, false);
        ctl->setRemoteHolePunchingFlag(id);
    } else if (L == NAT_RESTRICTED_CONE && R == NAT_SYMMETRIC) {
        // A restricted cone filters by address alone, so one low-TTL datagram admits the symmetric
        // peer whatever port its NAT picks. The peer then sends with the high TTL.
        ctl->sendHolePunchRequest(id, low, false, false);
        sendDataMessage(kSendData, id, high, false, false);
    } else if (L == NAT_SYMMETRIC && R == NAT_RESTRICTED_CONE) {
        // The mirrored case: the restricted peer opens its filter first, and this side sends when
        // the response arrives.
        sendDataMessage(kSendData, id, low, false, false);
        ctl->setRemoteHolePunchingFlag(id);
    } else if (L == NAT_SYMMETRIC && R == NAT_PORT_RESTRICTED_CONE) {
        // The peer's filter also checks the port, and this side's NAT picks a new one per
        // destination. Sending from many local ports while the peer aims at many remote ports
        // raises the chance of a match.
        ctl->sendHolePunchRequest(id, low, true, false);
        sendDataMessage(kSendMulti, id, high, false, true);
    } else {
        // Covers, for example, a port-restricted cone here facing a symmetric NAT, or symmetric
        // NATs at both ends. The peer opens several of its ports first, and
        // onSendDataToMultiplePeerResponse() then aims at many of them.
        sendDataMessage(kSendMulti, id, low, true, false);
        ctl->setRemoteHolePunchingFlag(id);
    }
}

void P2PLogicImpl::sendDataMessage(const std::string &type, const std::string &remoteId, unsigned ttl,
                                   bool localMultiPort, bool remoteMultiPort) {
    auto s = findSession(remoteId);
    if (!s) {
        return;
    }
    // Taken now, not when the task runs: if the session is replaced in between, the message still
    // names the old attempt and the peer ignores it.
    auto sessionId = s->session_id;
    const bool multi = type == kSendMulti;
    // Capturing by value copies the strings behind the reference parameters, which may be gone
    // when the task runs.
    post([=](P2PLogicImpl &self) {
        P2PSignalingInfo msg;
        msg.type = type;
        msg.session_id = sessionId;
        msg.ipv4_config.p2p_signaling = type;
        msg.ipv4_config.ttl = static_cast<uint16_t>(ttl);
        if (multi) {
            msg.ipv4_config.enable_random_port = false;
            msg.ipv4_config.enable_local_multiport = localMultiPort;
            msg.ipv4_config.enable_remote_multiport = remoteMultiPort;
        }
        self.setHolePunchInfo(remoteId, msg);
        // Must follow setHolePunchInfo(), which sets this from the configuration. These messages
        // steer IPv4 punching alone.
        msg.enable_ipv6 = false;
        self.send(msg);
    });
}

void P2PLogicImpl::sendDataResponse(const std::string &type, const SessionPtr &session) {
    auto remoteId = session->remote_id;
    auto sessionId = session->session_id;
    post([=](P2PLogicImpl &self) {
        P2PSignalingInfo msg;
        msg.type = type;
        msg.session_id = sessionId;
        msg.ipv4_config.p2p_signaling = type;
        // Zero names no TTL; onSendDataToPeerResponse() replaces it with its own high value.
        msg.ipv4_config.ttl = 0;
        self.setHolePunchInfo(remoteId, msg);
        msg.enable_ipv6 = false;
        self.send(msg);
    });
}

void P2PLogicImpl::onSendDataToPeer(const P2PSignalingInfo &info) {
    auto s = sessionOf(info);
    if (!s || !s->controller) {
        return;
    }
    // Sending comes before the response, so this side's filter is being opened by the time the
    // other end is told to send.
    s->controller->sendHolePunchRequest(info.remote_id, info.ipv4_config.ttl, false, false);
    sendDataResponse(kSendDataResponse, s);
}

void P2PLogicImpl::onSendDataToMultiplePeer(const P2PSignalingInfo &info) {
    auto s = sessionOf(info);
    if (!s || !s->controller) {
        return;
    }
    // The flags are from the receiver's point of view: local multiport means several ports on this
    // host, remote multiport several on the sender's.
    s->controller->sendHolePunchRequest(info.remote_id, info.ipv4_config.ttl,
                                        info.ipv4_config.enable_local_multiport,
                                        info.ipv4_config.enable_remote_multiport);
    sendDataResponse(kSendMultiResponse, s);
}

void P2PLogicImpl::onSendDataToPeerResponse(const P2PSignalingInfo &info) {
    auto s = sessionOf(info);
    if (!s || !s->controller) {
        return;
    }
    unsigned ttl = info.ipv4_config.ttl;
    if (ttl == 0) {
        ttl = static_cast<unsigned>(m_access_config.p2p_hole_punch_high_ttl);
    }
    // The flag is set where the strategy had the peer go first. In the other branches this side
    // has already sent, so the response triggers nothing more.
    if (s->controller->getRemoteHolePunchingFlag(info.remote_id)) {
        s->controller->sendHolePunchRequest(info.remote_id, ttl, false, false);
    }
}

void P2PLogicImpl::onSendDataToMultiplePeerResponse(const P2PSignalingInfo &info) {
    auto s = sessionOf(info);
    if (!s || !s->controller) {
        return;
    }
    if (s->controller->getRemoteHolePunchingFlag(info.remote_id)) {
        // The peer has opened several ports by now, so this side aims at many remote ports with
        // the high TTL, whatever TTL the response carries.
        s->controller->sendHolePunchRequest(
            info.remote_id, static_cast<unsigned>(m_access_config.p2p_hole_punch_high_ttl), false, true);
    }
}

// Answers without a session, so the reply carries no session id. The fields are read when the task
// runs and reflect the configuration at that time.
void P2PLogicImpl::onGetNasConfig(const P2PSignalingInfo &info) {
    auto sender = info.remote_id;
    post([sender](P2PLogicImpl &self) {
        P2PSignalingInfo msg;
        msg.type = kNasConfigResponse;
        msg.local_id = self.m_config.local_id;
        msg.remote_id = sender;
        msg.sdk_version = self.m_config.sdk_version;
        msg.build = self.m_config.build;
        msg.enable_p2p = self.m_config.enable_p2p;
        msg.enable_xquic = self.m_config.enable_xquic;
        self.send(msg);
    });
}

// Reads the settings through the hook from the gateway transport. If the client or hook is absent
// or reading fails, the settings stay as they were.
void P2PLogicImpl::onAccessConfig() {
    auto client = signaling();
    P2PAccessSettings config;
    if (client && m_hooks.readAccessConfig && m_hooks.readAccessConfig(client->gatewayTransport(), config)) {
        onAccessConfig(config);
    }
}

// Passes new settings to every session's controller and the spare, and restarts their detection.
// Resolved STUN addresses are cleared because they may belong to another host.
void P2PLogicImpl::onAccessConfig(const P2PAccessSettings &config) {
    std::vector<P2PLogicController::Ptr> controllers;
    P2PLogicController::Ptr spare;
    {
        std::lock_guard<std::recursive_mutex> lk(m_mutex);
        m_access_config = config;
        m_stun_ipv4.clear();
        m_stun_ipv4_port = 0;
        m_stun_ipv6.clear();
        m_stun_ipv6_port = 0;
        for (auto &pr : m_sessions) {
            controllers.push_back(pr.second->controller);
        }
        spare = m_spare;
    }
    if (!spare) {
        keepSpare(makeController());
        std::lock_guard<std::recursive_mutex> lk(m_mutex);
        // Read again because keepSpare() may have kept a different controller, or none if the
        // factory gave null; hence the check in the loop.
        spare = m_spare;
    }
    controllers.push_back(spare);
    for (auto &ctl : controllers) {
        if (ctl) {
            ctl->setAccessConfig(config);
            ctl->setStunAddress("", 0, "", 0);
            ctl->startNatTraversal();
        }
    }
    // Set last, so that the tick and makeController() see the settings as known after the
    // controllers have received them.
    m_access_known = true;
}

// Just records the event on the current sessions. It is reported when resultEvent() runs, unless a
// controller event overwrites it first.
void P2PLogicImpl::onSignalingEvent(P2PEventType type, const std::string &text) {
    if (type == P2P_EVENT_SIGNALING_ERROR) {
        PrintE("Signaling connect failed, reason:%s", text);
    }
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    for (auto &pr : m_sessions) {
        pr.second->event.type = type;
        pr.second->event.message = text;
    }
}

void P2PLogicImpl::onControllerEvent(P2PControllerEventType type, const P2PHolePunchInfo &info,
                                     const std::string &text) {
    // This failure belongs to no single peer, so it is noted on all sessions and not reported yet:
    // IPv6 may still succeed and overwrite it before the deadline.
    if (type == P2P_NAT_TRAVERSAL_FAILED_IPV4) {
        PrintE("P2P ipv4 nat failed, %s.", text);
        std::lock_guard<std::recursive_mutex> lk(m_mutex);
        for (auto &pr : m_sessions) {
            pr.second->event.type = 3;
            pr.second->event.message = text;
        }
        return;
    }
    auto s = findSession(info.remote_id);
    if (!s) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lk(m_mutex);
        switch (type) {
        case P2P_HOLE_PUNCH_SUCCEED_IPV4:
            s->punched = true;
            PrintI("P2P ipv4 hole punch success. %s.", text);
            s->event.type = 1;
            s->event.ipv6 = false;
            s->event.hole_time = static_cast<int64_t>(now() - s->start_time);
            break;
        case P2P_HOLE_PUNCH_SUCCEED_IPV6:
            PrintI("P2P ipv6 hole punch success. %s.", text);
            s->punched = true;
            s->event.type = 1;
            s->event.ipv6 = true;
            s->event.hole_time = static_cast<int64_t>(now() - s->start_time);
            break;
        case P2P_HOLE_PUNCH_TIMEOUT_IPV4:
            PrintE("P2P ipv4 hole punch timeout. %s.", text);
            // A provisional result: resultEvent() may replace it with a more exact cause.
            s->event.type = 2;
            break;
        case P2P_HOLE_PUNCH_TIMEOUT_IPV6:
            PrintE("P2P ipv6 hole punch timeout. %s.", text);
            // IPv6 failures are logged without ending the attempt, since IPv4 may still get
            // through.
            return;
        case P2P_NAT_TRAVERSAL_FAILED_IPV6:
            PrintE("P2P ipv6 nat traversal failed. %s.", text);
            return;
        default:
            return;
        }
        s->event.message = text;
        s->event.local_nat = info.local_nat;
        s->event.remote_nat = info.remote_nat;
    }
    resultEvent(info.remote_id);
}

// Reports a session's outcome at most once. result_task doubles as the "not yet reported" mark and
// is taken under the lock, so the deadline and a controller event cannot both report. The handler
// itself runs without the lock.
void P2PLogicImpl::resultEvent(const std::string &remoteId) {
    SessionPtr s;
    P2PLogicSignaling::Ptr client;
    EventHandler handler;
    {
        std::lock_guard<std::recursive_mutex> lk(m_mutex);
        auto it = m_sessions.find(remoteId);
        if (it == m_sessions.end() || !it->second->result_task) {
            return;
        }
        s = it->second;
        s->result_task->cancel();
        s->result_task.reset();
        client = m_signaling;
        handler = m_handler;
    }
    // A copy, so the corrections below leave the session's own record unchanged.
    P2PLogicEvent event = s->event;
    const bool connected = client && client->isConnected();
    // With no result or a plain timeout, the first stage that did not finish is named as the
    // cause. With signalling up, settings known and NAT detected but no answer to the initiator,
    // type 2 becomes 4, "wait signaling response timeout."
    if (event.type == 0 || event.type == 2) {
        if (!connected) {
            event.type = 4;
            event.message = "signaling disconnect.";
        } else if (!m_access_known) {
            event.type = 4;
            event.message = "fetch p2p config timeout.";
        } else if (!s->controller || !s->controller->isNatTraversalCompleted()) {
            event.type = 3;
            event.message = "nat traversal timeout.";
        } else {
            event.type = 2;
            event.message = "p2p hole punch timeout.";
            if (s->initiator && !s->answered) {
                event.type = 4;
                event.message = "wait signaling response timeout.";
            }
        }
    }
    event.local_id = m_config.local_id;
    event.remote_id = s->remote_id;
    if (!handler) {
        return;
    }
    P2PControllerStatus status;
    if (s->controller) {
        s->controller->getStatus(status);
    }
    event.stun_status = status.stun_status;
    event.ip_pair = status.ip_pair;
    event.ipv4_nat = status.ipv4_nat;
    event.ipv4_hole_result = status.ipv4_hole_result;
    event.ipv6_nat = status.ipv6_nat;
    event.ipv6_hole_result = status.ipv6_hole_result;
    event.signal_status = connected ? "1" : "2";
    event.nas_status = event.type == 5 ? "2" : "1";
    handler(event);
}

// An empty IPv4 address makes the whole call a no-op, even with an IPv6 one given. An empty IPv6
// address keeps the old one.
void P2PLogicImpl::setNetworkAddress(const std::string &ipv4, const std::string &ipv6) {
    if (ipv4.empty()) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lk(m_mutex);
        m_config.ipv4_address = ipv4;
        if (!ipv6.empty()) {
            m_config.ipv6_address = ipv6;
        }
    }
    if (m_tick_armed) {
        // The restart is left to the next tick, so several changes between two ticks cause a
        // single restart.
        m_network_changed = true;
    }
}

// Null when the peer is unknown, has no controller, or its session is not a ZVUDPConnection.
std::shared_ptr<ZVN::ZVUDPConnection> P2PLogicImpl::getConnection(const std::string &remoteId) {
    auto s = findSession(remoteId);
    if (!s || !s->controller) {
        return nullptr;
    }
    return std::dynamic_pointer_cast<ZVN::ZVUDPConnection>(s->controller->getSession(remoteId));
}

// True means the report was queued. If the client is gone when the task runs, the report is
// dropped.
bool P2PLogicImpl::report(const ReportData &data) {
    auto client = signaling();
    if (!client || !client->isConnected()) {
        return false;
    }
    // The signalling client runs on the poller; the report is copied there.
    post([data](P2PLogicImpl &self) {
        if (auto c = self.signaling()) {
            c->report(data);
        }
    });
    return true;
}

} // namespace p2sp
