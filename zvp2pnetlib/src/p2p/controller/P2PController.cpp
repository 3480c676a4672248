/*
 * Runs NAT detection and hole punching over one context per address family and routes what arrives
 * on their sockets. init builds the contexts through createContext, startNatTraversal posts the
 * detection, and onNatTraversalResult stores the outcome where the punching calls later read it. A
 * successful punch comes back through onHolePunchingResult, which picks the selected context; from
 * then on getSession serves its session and update leaves the contexts alone. Callbacks name their
 * context by id, and a rebuild hands out new ids, so a late callback from a torn-down context
 * finds nothing and is dropped.
 */
#include "p2p/controller/P2PController.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "Network/sockutil.h"
#include "Util/MD5.h"
#include "Util/SpdLogStream.h"
#include "Util/util.h"
#include "p2p/hole/P2PHolePuncher.h"
#include "p2p/hole/StunMessage.h"

namespace p2sp {

namespace {
std::atomic<uint64_t> g_context_id{0};
// Thirty minutes: 30 * 60 * 1000 ms. update rebuilds even a successful detection at this age, as
// long as no path is selected.
constexpr uint64_t kRedetectMs = 1800000;
} // namespace

// fetch_add returns the old value, so the first id is 0 + 1 = 1 and 0 remains the mark of a
// context that has no id yet.
uint64_t nextP2PContextId() {
    return g_context_id.fetch_add(1) + 1;
}

namespace {
// Works on the raw bytes in network order. Unique-local addresses are accepted first, then the
// prefixes that stay on a link or site are turned down, and what is left passes unless it is one
// of the special forms tested at the end.
bool isReachableIpv6(const in6_addr &a) {
    const uint8_t b0 = a.s6_addr[0];
    const uint8_t b1 = a.s6_addr[1];
    // The mask drops the lowest bit, so both 0xfc and 0xfd match: 0xfd & 0xfe is 0xfc.
    if ((b0 & 0xfe) == 0xfc) {
        return true; // unique-local fc00::/7
    }
    // Two prefix bits of the second byte decide here: after 0xfe, a byte of 0x90 gives 0x90 & 0xc0
    // = 0x80 and counts as link-local, while 0xc0 to 0xff count as site-local.
    if (b0 == 0xff || (b0 == 0xfe && (b1 & 0xc0) == 0x80) || (b0 == 0xfe && (b1 & 0xc0) == 0xc0)) {
        return false; // multicast, link-local, site-local
    }
    return !IN6_IS_ADDR_UNSPECIFIED(&a) && !IN6_IS_ADDR_LOOPBACK(&a) && !IN6_IS_ADDR_V4MAPPED(&a) &&
           !IN6_IS_ADDR_V4COMPAT(&a);
}
} // namespace

// Text that inet_pton cannot parse, including an empty string or a host name, yields false. The &&
// order matters, because the bytes are meaningful only after a successful parse.
bool isReachableIpv6(const std::string &address) {
    in6_addr a{};
    return inet_pton(AF_INET6, address.c_str(), &a) == 1 && isReachableIpv6(a);
}

// A failing getifaddrs counts as having no address, which makes init go on with IPv4 alone.
bool hasReachableIpv6Address() {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        return false;
    }
    bool found = false;
    // The loop ends through its condition and not through a return, so the list is freed on a hit
    // as well.
    for (auto *ifa = list; ifa && !found; ifa = ifa->ifa_next) {
        // ifa_addr is null for an interface without an address, so it is tested before the family
        // is read.
        if (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_INET6 && (ifa->ifa_flags & IFF_UP)) {
            found = isReachableIpv6(reinterpret_cast<const sockaddr_in6 *>(ifa->ifa_addr)->sin6_addr);
        }
    }
    freeifaddrs(list);
    return found;
}

// Opens no socket and starts nothing. Work begins with init, which needs the controller to be
// owned by a shared_ptr already because the callbacks take shared_from_this.
P2PController::P2PController(const std::shared_ptr<toolkit::EventPoller> &poller)
    : m_poller(poller), m_time(pollerTimeSource(poller)), m_ipv6_probe(hasReachableIpv6Address) {}

P2PController::~P2PController() {
    destroy();
}

uint64_t P2PController::now() const {
    return m_time->now();
}

// Clears the three time marks but does not drop existing contexts; that is the job of destroy,
// which reInit calls first. IPv4 comes first, and if it fails IPv6 is not tried. If IPv6 fails,
// the result is false although the IPv4 context stays in place.
bool P2PController::init(const P2PLogicConfig &config, std::weak_ptr<P2PControllerNotify> notify) {
    m_config = config;
    m_notify = std::move(notify);
    // Zero means that no detection has started. isNatTraversalCompleted relies on it to answer
    // false until the posted start has run.
    m_detect_start = 0;
    m_last_stun_packet = 0;
    m_last_keepalive = 0;
    bool ok = createContext(false);
    if (ok && m_config.enable_ipv6) {
        // A negative probe leaves ok true, so a machine with IPv4 alone still initialises
        // successfully.
        if (m_ipv6_probe && m_ipv6_probe()) {
            ok = createContext(true);
        } else {
            PrintI("No ipv6 address beyond the link, no ipv6 context.");
        }
    }
    return ok;
}

// Key, access settings and addresses survive destroy and are applied again by createContext.
// Detection is not started here; the caller follows with startNatTraversal, or uses
// reInitAndDetect.
bool P2PController::reInit() {
    destroy();
    return init(m_config, m_notify);
}

void P2PController::destroy() {
    // The list holds pointers to the members because an initializer_list copies its elements:
    // resetting a copied shared_ptr would leave the member set.
    for (auto *ctx : {&m_ipv4, &m_ipv6}) {
        if (*ctx && (*ctx)->nat) {
            (*ctx)->nat->destroy();
        }
        ctx->reset();
    }
    // The selection is a further owner of its context. Without this step the old sockets would
    // stay open, and update would keep returning early.
    select(nullptr);
}

// Makes a UDP socket on a port the kernel picks and wires its reads to onRecvPacket under the
// given context id. Returns null on failure. IPv6 goes through a hand-made descriptor so that its
// options can be set before the bind; IPv4 uses the toolkit's own bind.
std::shared_ptr<toolkit::Socket> P2PController::createSocket(uint64_t id, bool ipv6) {
    auto sock = toolkit::Socket::createSocket(m_poller, true);
    if (ipv6) {
        // Zero initialisation leaves the port at 0, which asks the kernel for an ephemeral one.
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, m_ipv6_address.c_str(), &addr.sin6_addr) != 1) {
            PrintE("Invalid IPv6 address: %s", m_ipv6_address.c_str());
            return nullptr;
        }
        int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (fd < 0) {
            PrintE("Binf IPv6 address failed: %s", m_ipv6_address.c_str());
            return nullptr;
        }
        int on = 1;
        // An IPv6 context carries IPv6 only; IPv4 has its own context.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
        // No address reuse on an ephemeral port: the kernel could give this
        // socket a port another reusing socket holds, and take its datagrams.
        if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            PrintE("Binf IPv6 address failed: %s", m_ipv6_address.c_str());
            ::close(fd);
            return nullptr;
        }
        // From here on the toolkit socket manages the descriptor, and the branches before this
        // point close it themselves.
        if (!sock->fromSock(fd, toolkit::SockNum::Sock_UDP)) {
            ::close(fd);
            return nullptr;
        }
    } else if (!sock->bindUdpSock(0, m_ipv4_address, true)) {
        PrintE("[%llu] Bind IPv4 address failed: %s", static_cast<unsigned long long>(id),
               m_ipv4_address.c_str());
        return nullptr;
    }
    // The controller owns the context and the context owns the socket, so a strong capture in the
    // read callback would form a cycle and keep all three alive.
    std::weak_ptr<P2PController> weak = shared_from_this();
    // The two IPv4 sockets share one context id. The descriptor is what tells the puncher which of
    // them a packet came in on.
    int fd = sock->rawFD();
    sock->setOnRead([weak, id, fd](toolkit::Buffer::Ptr &buf, struct sockaddr *addr, int) {
        if (auto self = weak.lock()) {
            self->onRecvPacket(id, fd, buf, addr);
        }
    });
    // Socket errors are swallowed here and do not reach the logic as events.
    sock->setOnErr([](const toolkit::SockException &) {});
    return sock;
}

// Builds the context in a local variable and stores it in m_ipv4 or m_ipv6 as the last step. An
// early return therefore frees whatever was made, and the member does not end up with a half-built
// context.
bool P2PController::createContext(bool ipv6) {
    auto ctx = std::make_shared<P2PContext>();
    ctx->ipv6 = ipv6;
    ctx->id = nextP2PContextId();
    ctx->socket = createSocket(ctx->id, ipv6);
    if (!ctx->socket) {
        return false;
    }
    PrintI("[%d] Create socket, port:%hu", static_cast<int>(ctx->id), ctx->socket->get_local_port());
    // IPv4 gets a second socket under the same id. Its local address and port are later added to
    // the detection result as the LAN endpoint.
    if (!ipv6) {
        ctx->lan_socket = createSocket(ctx->id, false);
        if (!ctx->lan_socket) {
            return false;
        }
        PrintI("[%d] Create lan socket, port:%hu", static_cast<int>(ctx->id),
               ctx->lan_socket->get_local_port());
    }
    // lan_socket is null for IPv6. The clock, access settings and key are handed over before init,
    // so the puncher starts with the values stored at this moment.
    ctx->puncher = std::make_shared<P2PHolePuncher>(ctx->id, ctx->socket, ctx->lan_socket, ipv6);
    ctx->puncher->setTimeSource(m_time);
    ctx->puncher->setAccessConfig(m_access);
    ctx->puncher->setAESKey(m_aes_key);
    ctx->puncher->init(static_cast<P2PClientType>(m_config.client_type), m_config.enable_xquic);
    std::weak_ptr<P2PController> weak = shared_from_this();
    ctx->puncher->setHolePunchCallback(
        [weak](uint64_t id, P2PControllerEventType type, const P2PHolePunchInfo &info) {
            if (auto self = weak.lock()) {
                self->onHolePunchingResult(id, type, info);
            }
        });
    ctx->nat = std::make_shared<P2PNatTraversal>(ctx->id, ctx->socket, ipv6);
    // The detector takes only the STUN part of the access settings; the puncher takes all of them.
    ctx->nat->setAccessConfig(m_access.stunSettings());
    ctx->nat->setNetworkAddress(ipv6 ? m_ipv6_address : m_ipv4_address);
    ctx->nat->init(std::weak_ptr<P2PNatNotify>(shared_from_this()));
    (ipv6 ? m_ipv6 : m_ipv4) = ctx;
    return true;
}

// Null for an id that is no longer current. After a re-initialisation from contexts 1 and 2 to 3
// and 4, a late result for 1 ends here.
P2PController::ContextPtr P2PController::findContext(uint64_t id) const {
    if (m_ipv4 && m_ipv4->id == id) {
        return m_ipv4;
    }
    if (m_ipv6 && m_ipv6->id == id) {
        return m_ipv6;
    }
    return nullptr;
}

// An empty key is ignored and cannot clear a stored one. The stored copy matters because
// createContext hands it to the punchers of later contexts.
void P2PController::setAESKey(const std::string &key) {
    if (key.empty()) {
        return;
    }
    m_aes_key = key;
    // This list holds copies of the shared_ptrs, which is enough because the contexts are used and
    // not reset.
    for (auto &ctx : {m_ipv4, m_ipv6}) {
        if (ctx) {
            ctx->puncher->setAESKey(key);
        }
    }
}

// Reaches live contexts at once and later ones through m_access. startNatTraversal gives the
// detector these settings again just before each start.
void P2PController::setAccessConfig(const P2PAccessSettings &config) {
    m_access = config;
    for (auto &ctx : {m_ipv4, m_ipv6}) {
        if (ctx) {
            ctx->nat->setAccessConfig(m_access.stunSettings());
            ctx->puncher->setAccessConfig(m_access);
        }
    }
}

void P2PController::setNetworkAddress(const std::string &ipv4, const std::string &ipv6) {
    if (!ipv4.empty()) {
        m_ipv4_address = ipv4;
    }
    if (!ipv6.empty()) {
        m_ipv6_address = ipv6;
    }
}

// Takes effect at the next startNatTraversal, which passes the values to the detectors; a
// detection already running is not told. Unlike setNetworkAddress, empty hosts are stored as
// given.
void P2PController::setStunAddress(const std::string &ipv4Host, uint16_t ipv4Port,
                                   const std::string &ipv6Host, uint16_t ipv6Port) {
    m_ipv4_stun_host = ipv4Host;
    m_ipv4_stun_port = ipv4Port;
    m_ipv6_stun_host = ipv6Host;
    m_ipv6_stun_port = ipv6Port;
}

// True means the start was posted, not that a detection succeeded; results arrive through
// onNatTraversalResult. The false argument to async queues the task even when the caller is
// already on the poller.
bool P2PController::startNatTraversal() {
    if (!m_ipv4 && !m_ipv6) {
        return false;
    }
    std::weak_ptr<P2PController> weak = shared_from_this();
    m_poller->async(
        [weak]() {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            self->m_detect_start = self->now();
            // Contexts are looked up when the task runs, so a start posted before a rebuild acts
            // on the new ones. The local copy keeps a context alive even if a result resets the
            // member meanwhile.
            if (auto ctx = self->m_ipv4) {
                ctx->nat->setAccessConfig(self->m_access.stunSettings());
                ctx->nat->setStunAddress(self->m_ipv4_stun_host, self->m_ipv4_stun_port);
                ctx->nat->start();
            }
            if (auto ctx = self->m_ipv6) {
                ctx->nat->setAccessConfig(self->m_access.stunSettings());
                ctx->nat->setStunAddress(self->m_ipv6_stun_host, self->m_ipv6_stun_port);
                ctx->nat->start();
            }
        },
        false);
    return true;
}

// Waits for both families at first, but lets a slow IPv6 hold things up no longer than the total
// time-out. With IPv4 done after 200 ms and IPv6 pending, the answer is false until the time-out
// has passed and true afterwards.
bool P2PController::isNatTraversalCompleted() {
    if (m_detect_start == 0) {
        return false;
    }
    // An IPv6 context that was dropped after an error no longer counts, so IPv4 alone completes
    // the detection at once.
    if (m_ipv4 && m_ipv4->nat_done && (!m_ipv6 || m_ipv6->nat_done)) {
        return true;
    }
    if (now() - m_detect_start <= static_cast<uint64_t>(m_access.p2p_nat_detect_total_timeout)) {
        return false;
    }
    // Past the time-out an existing IPv4 context decides by itself, whatever IPv6 has reached.
    if (m_ipv4) {
        return m_ipv4->nat_done;
    }
    return m_ipv6 && m_ipv6->nat_done;
}

// The new contexts have new sockets and thus new local ports, so earlier NAT mappings no longer
// apply and detection has to run again.
void P2PController::reInitAndDetect() {
    destroy();
    init(m_config, m_notify);
    startNatTraversal();
}

// Sends keepalives at their interval, then checks for one of three reasons to rebuild: no family
// has finished in time, the detection is too old, or STUN packets have stopped coming. The
// branches exclude each other, so one tick rebuilds at most once.
void P2PController::update() {
    // A rebuild would close the socket that carries the punched session, so nothing below may run
    // while a path is selected.
    if (selectedContext()) {
        return;
    }
    uint64_t t = now();
    if (t - m_last_keepalive >= static_cast<uint64_t>(m_access.p2p_nat_keepalive_interval)) {
        m_last_keepalive = t;
        for (auto &ctx : {m_ipv4, m_ipv6}) {
            if (ctx) {
                ctx->nat->keepAlive();
            }
        }
    }
    // One finished family is enough to avoid the retry for failed detections.
    bool anyDone = (m_ipv4 && m_ipv4->nat_done) || (m_ipv6 && m_ipv6->nat_done);
    if (!anyDone && m_detect_start != 0 &&
        t - m_detect_start >= static_cast<uint64_t>(m_access.p2p_nat_detect_total_interval)) {
        m_detect_start = t;
        PrintI("NAT failed, p2p controller reinit ...");
        reInitAndDetect();
    } else if (t - m_detect_start >= kRedetectMs) {
        // For a detection begun at 10,000 ms this branch is reached from 1,810,000 ms on, even if
        // it succeeded.
        PrintI("NAT p2p controller reinit ...");
        reInitAndDetect();
    } else if (m_last_stun_packet != 0 &&
               t - m_last_stun_packet >= static_cast<uint64_t>(m_access.p2p_nat_keepalive_timeout)) {
        // Zero means no STUN packet since init, which keeps the silence test off until the new
        // contexts have received their first one.
        m_last_stun_packet = 0;
        PrintI("NAT timeout, p2p controller reinit ...");
        reInitAndDetect();
    }
}

// Local type first: types 2 and 4 give "2:4" here and "4:2" on the peer.
std::string P2PController::natPair(const P2PHolePunchInfo &info) {
    return std::to_string(info.local_nat.nat_type) + ":" + std::to_string(info.remote_nat.nat_type);
}

// The local address comes first in the hashed text, so the two peers get different digests for the
// same pair.
std::string P2PController::addressPairDigest(const P2PHolePunchInfo &info) {
    return toolkit::MD5(info.local_nat.map_ip1 + "/" + info.remote_nat.map_ip1).hexdigest();
}

// Families whose detection has not finished are left out, and the result is true even if that
// leaves none. remote_nat is still at its default here; onRemoteHolePunchInfo supplies it once the
// peer has answered.
bool P2PController::startHolePunching(const std::string &remoteId, const std::string &sessionId) {
    for (auto &ctx : {m_ipv4, m_ipv6}) {
        if (ctx && ctx->nat_done) {
            P2PHolePunchInfo info;
            info.local_id = m_config.local_id;
            info.remote_id = remoteId;
            info.local_nat = ctx->nat_info;
            ctx->puncher->startConnect(remoteId, sessionId, info);
        }
    }
    return true;
}

// A family takes part when it exists here, the peer enables it and the peer's NAT type is not UDP
// blocking. True means the request was accepted, even if neither family qualified.
bool P2PController::onHolePunching(const std::string &remoteId, const std::string &sessionId,
                                   const P2PSignalingInfo &signal) {
    if (m_config.client_type == P2P_CLIENT_APP) {
        // The app is the QUIC client: nobody may make it answer a punch.
        PrintE("Refused connect-peer on side app, remote_id:%s", remoteId.c_str());
        return false;
    }
    if (!m_ipv4 && !m_ipv6) {
        return false;
    }
    P2PHolePunchInfo info;
    info.local_id = m_config.local_id;
    info.remote_id = remoteId;
    // One info object serves both families, so each block must overwrite both NAT records before
    // it uses them. The address digest in the status is taken from IPv4 alone.
    if (m_ipv4 && signal.enable_ipv4 && signal.ipv4_nat.nat_type != NAT_UDP_BLOCKING) {
        info.local_nat = m_ipv4->nat_info;
        info.remote_nat = signal.ipv4_nat;
        m_ipv4->puncher->onConnect(remoteId, sessionId, info, signal.proxy_ip, signal.proxy_port);
        m_status.ip_pair = addressPairDigest(info);
        m_status.ipv4_nat = natPair(info);
    }
    if (m_ipv6 && signal.enable_ipv6 && signal.ipv6_nat.nat_type != NAT_UDP_BLOCKING) {
        info.local_nat = m_ipv6->nat_info;
        info.remote_nat = signal.ipv6_nat;
        m_ipv6->puncher->onConnect(remoteId, sessionId, info, signal.proxy_ip, signal.proxy_port);
        m_status.ipv6_nat = natPair(info);
    }
    return true;
}

// Completes what startHolePunching began by giving each puncher both ends of its family. The
// peer's NAT type is passed on unfiltered, unlike in onHolePunching.
bool P2PController::onRemoteHolePunchInfo(const std::string &remoteId, const P2PNatInfo &ipv4,
                                          const P2PNatInfo &ipv6) {
    if (!m_ipv4 && !m_ipv6) {
        return false;
    }
    P2PHolePunchInfo info;
    info.local_id = m_config.local_id;
    info.remote_id = remoteId;
    if (m_ipv4) {
        info.local_nat = m_ipv4->nat_info;
        info.remote_nat = ipv4;
        m_ipv4->puncher->setHolePunchInfo(remoteId, info);
        m_status.ip_pair = addressPairDigest(info);
        m_status.ipv4_nat = natPair(info);
    }
    if (m_ipv6) {
        info.local_nat = m_ipv6->nat_info;
        info.remote_nat = ipv6;
        m_ipv6->puncher->setHolePunchInfo(remoteId, info);
        m_status.ipv6_nat = natPair(info);
    }
    return true;
}

// IPv6 goes straight to a request with the high TTL and no port scan on either side; IPv4 leaves
// the choice of addresses to the puncher.
bool P2PController::startDirectConnect(const std::string &remoteId, bool ipv6) {
    auto ctx = ipv6 ? m_ipv6 : m_ipv4;
    if (!ctx) {
        return false;
    }
    PrintI("[%llu] Try direct connect, use %s ...", static_cast<unsigned long long>(ctx->id),
           ipv6 ? "ipv6" : "ipv4");
    if (ipv6) {
        ctx->puncher->startP2PConnect(remoteId, IP_ADDRESS_IPV6,
                                      static_cast<unsigned char>(m_access.p2p_hole_punch_high_ttl), false,
                                      false);
    } else {
        ctx->puncher->startDirectConnect(remoteId);
    }
    return false;
}

// The TTL is narrowed to one byte, so callers must stay within 0 to 255: 300 would go out as 44.
// Does nothing without an IPv4 context.
void P2PController::sendHolePunchRequest(const std::string &remoteId, unsigned int ttl, bool localMultiPort,
                                         bool remoteMultiPort) {
    if (m_ipv4) {
        m_ipv4->puncher->startP2PConnect(remoteId, IP_ADDRESS_IPV4, static_cast<unsigned char>(ttl),
                                         localMultiPort, remoteMultiPort);
    }
}

void P2PController::setRemoteHolePunchingFlag(const std::string &remoteId) {
    if (m_ipv4) {
        m_ipv4->puncher->setRemoteHolePunchingFlag(remoteId);
    }
}

bool P2PController::getRemoteHolePunchingFlag(const std::string &remoteId) {
    return m_ipv4 && m_ipv4->puncher->getRemoteHolePunchingFlag(remoteId);
}

// Each output is touched only if its family has a context; otherwise the caller's value stays as
// it was.
bool P2PController::getLocalHolePunchInfo(const std::string &remoteId, P2PHolePunchInfo &ipv4,
                                          P2PHolePunchInfo &ipv6) {
    if (!m_ipv4 && !m_ipv6) {
        return false;
    }
    if (m_ipv4) {
        m_ipv4->puncher->getHolePunchInfo(remoteId, ipv4);
    }
    if (m_ipv6) {
        m_ipv6->puncher->getHolePunchInfo(remoteId, ipv6);
    }
    return true;
}

// Null before a path is selected and also once the session has ended, since the puncher hands out
// a weak reference.
std::shared_ptr<toolkit::Session> P2PController::getSession(const std::string &remoteId) {
    auto selected = selectedContext();
    if (!selected) {
        return nullptr;
    }
    return selected->puncher->getSessionByRemoteId(remoteId).lock();
}

// Returns a counted copy taken under the lock, so the context stays valid for the caller even if
// destroy clears the selection right after.
P2PController::ContextPtr P2PController::selectedContext() const {
    std::lock_guard<std::mutex> lck(m_selected_lock);
    return m_selected;
}

// The last reference to the previous context may be released here with the lock held. Nothing its
// destructors run may ask for the selected context, because the mutex is not recursive.
void P2PController::select(const ContextPtr &ctx) {
    std::lock_guard<std::mutex> lck(m_selected_lock);
    m_selected = ctx;
}

// The status is not cleared by destroy or init, so it still shows earlier results after a
// re-initialisation.
void P2PController::getStatus(P2PControllerStatus &status) {
    status = m_status;
}

void P2PController::notify(P2PControllerEventType type, const P2PHolePunchInfo &info,
                           const std::string &text) {
    if (auto owner = m_notify.lock()) {
        owner->onControllerEvent(type, info, text);
    }
}

// Sorts the detector's outcome into blocked, DNS error or a usable NAT type. A type outside these
// groups changes nothing and raises no event.
void P2PController::onNatTraversalResult(uint64_t contextId, const P2PNatInfo &natInfo,
                                         std::string errorText) {
    // This copy also keeps the detector that is calling alive when m_ipv6 is reset below.
    auto ctx = findContext(contextId);
    if (!ctx) {
        return;
    }
    P2PHolePunchInfo info;
    info.local_id = m_config.local_id;
    info.local_nat = natInfo;
    const char *fam = ctx->ipv6 ? "ipv6" : "ipv4";
    auto failed = ctx->ipv6 ? P2P_NAT_TRAVERSAL_FAILED_IPV6 : P2P_NAT_TRAVERSAL_FAILED_IPV4;
    auto id = static_cast<unsigned long long>(ctx->id);
    if (natInfo.nat_type == NAT_UDP_BLOCKING) {
        ctx->nat_done = false;
        if (!ctx->ipv6) {
            // stun_status follows IPv4 alone: "1" for completed, "2" for a DNS error and "3" for
            // blocked UDP.
            m_status.stun_status = "3";
        }
        PrintE("[%llu] Nat traversal network error, %s local:%s:%hu", id, fam,
               ctx->socket->get_local_ip().c_str(), ctx->socket->get_local_port());
        if (ctx->ipv6 && ctx->nat->noRoute()) {
            // As after a DNS error: without a route no later detection on
            // this context can do better before the next re-initialisation.
            PrintE("[%llu] IPV6 network unreachable, ipv6 disable.", id);
            // Dropping the context stops isNatTraversalCompleted from waiting for IPv6. The next
            // init may create it again.
            if (m_ipv6 == ctx) {
                m_ipv6.reset();
            }
        }
        notify(failed, info, errorText);
    } else if (natInfo.nat_type == NAT_DNS_ERROR) {
        ctx->nat_done = false;
        PrintE("[%llu] Nat traversal dns error, %s", id, fam);
        if (ctx->ipv6) {
            PrintE("[%llu] IPV6 dns error, ipv6 disable.", id);
            if (m_ipv6 == ctx) {
                m_ipv6.reset();
            }
        } else {
            m_status.stun_status = "2";
        }
        notify(failed, info, errorText);
    } else if (natInfo.nat_type >= NAT_NONE && natInfo.nat_type <= NAT_SYMMETRIC) {
        PrintI("[%llu] Nat traversal completed, %s local:%s:%hu mapped:%s:%hu", id, fam,
               ctx->socket->get_local_ip().c_str(), ctx->socket->get_local_port(), natInfo.map_ip1.c_str(),
               natInfo.map_port1);
        // Stored only on success, so a later failure clears nat_done but leaves the last good
        // record in place.
        ctx->nat_info = natInfo;
        // The LAN endpoint goes into the stored record, which the punching calls copy into their
        // info; the event below carries the detector's record without it.
        if (ctx->lan_socket) {
            ctx->nat_info.lan_local_ip = ctx->lan_socket->get_local_ip();
            ctx->nat_info.lan_local_port = ctx->lan_socket->get_local_port();
        }
        ctx->nat_done = true;
        if (!ctx->ipv6) {
            m_status.stun_status = "1";
        }
        notify(ctx->ipv6 ? P2P_NAT_TRAVERSAL_COMPLETE_IPV6 : P2P_NAT_TRAVERSAL_COMPLETE_IPV4, info,
               "NAT traversal complete.");
    }
}

// On success settles which context carries the session; other types are passed on with a text that
// tells a blocked network from a plain time-out.
void P2PController::onHolePunchingResult(uint64_t contextId, P2PControllerEventType type,
                                         const P2PHolePunchInfo &info) {
    if (type == P2P_HOLE_PUNCH_SUCCEED_IPV4 || type == P2P_HOLE_PUNCH_SUCCEED_IPV6) {
        auto ctx = findContext(contextId);
        if (!ctx) {
            return;
        }
        // The first success wins, except that IPv4 replaces IPv6. IPv6 then IPv4 ends on IPv4;
        // IPv4 then IPv6 stays on IPv4.
        auto selected = selectedContext();
        if (!selected) {
            select(ctx);
        } else if (selected->ipv6 && !ctx->ipv6) {
            PrintI("[%llu] Hole punching completed, changed select context to ipv4.",
                   static_cast<unsigned long long>(ctx->id));
            select(ctx);
        }
        (type == P2P_HOLE_PUNCH_SUCCEED_IPV4 ? m_status.ipv4_hole_result : m_status.ipv6_hole_result) = "1";
        PrintI("[%llu] Hole punching completed, %s local:%s:%hu mapped:%s:%hu",
               static_cast<unsigned long long>(ctx->id), ctx->ipv6 ? "ipv6" : "ipv4",
               ctx->socket->get_local_ip().c_str(), ctx->socket->get_local_port(),
               info.local_nat.map_ip1.c_str(), info.local_nat.map_port1);
        notify(type, info, "Hole punching succeed.");
        return;
    }
    std::string text = "Hole punching timeout ";
    // The local side is tested first, so if both networks block UDP the text names the local id.
    if (info.local_nat.nat_type == NAT_UDP_BLOCKING) {
        text = info.local_id + ":network udp blocking. ";
    } else if (info.remote_nat.nat_type == NAT_UDP_BLOCKING) {
        text = info.remote_id + ":network udp blocking. ";
    }
    notify(type, info, text);
}

// STUN and punching packets are handled in place before the call returns. Everything else is taken
// as session traffic and matched to a session by the peer's address.
void P2PController::onRecvPacket(uint64_t contextId, int descriptor, const toolkit::Buffer::Ptr &buffer,
                                 const struct sockaddr *peer) {
    auto ctx = findContext(contextId);
    if (!ctx || !buffer || !peer) {
        return;
    }
    auto *data = reinterpret_cast<uint8_t *>(buffer->data());
    size_t len = buffer->size();
    std::string ip = toolkit::SockUtil::inet_ntoa(peer);
    uint16_t port = toolkit::SockUtil::inet_port(peer);
    switch (classifyPacket(data, len)) {
    case P2PPacketKind::Stun:
        // Any packet classified as STUN on either family restarts the silence period that update
        // measures.
        m_last_stun_packet = now();
        ctx->nat->onStunPacket(data, static_cast<unsigned int>(len), ip, port);
        return;
    case P2PPacketKind::EncryptedHolePunch:
    case P2PPacketKind::HolePunch:
        ctx->puncher->onHolePunchingPacket(data, static_cast<unsigned int>(len), descriptor, ip, port);
        return;
    case P2PPacketKind::Other:
        break;
    }
    const auto socketId = toolkit::makeSockIdHex(peer);
    auto session = ctx->puncher->getSessionBySocketId(socketId).lock();
    // The read buffer is the poller's and is reused by the next read.
    auto copy = toolkit::BufferRaw::create();
    copy->assign(buffer->data(), buffer->size());
    toolkit::Buffer::Ptr held = copy;
    if (!session) {
        // A path selected a moment ago gets its session from a posted task;
        // the peer's first QUIC datagram may be read before it runs.
        ctx->puncher->holdForSession(socketId, held);
        return;
    }
    // The task owns both the session and the copied datagram, so neither can disappear before it
    // runs. Queued posting also keeps datagrams in arrival order.
    session->getPoller()->async([session, held]() { session->onRecv(held); }, false);
}

} // namespace p2sp
