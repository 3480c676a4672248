// The network half of one P2P logic: per address family a context with its
// UDP socket(s), a NAT detector and a hole puncher. The controller creates
// the contexts, runs NAT detection and repeats it when it fails or goes
// stale, keeps the NAT mappings alive, hands the logic's punching requests
// to the puncher of the right family, sorts every datagram that reaches a
// context socket to the detector, the puncher or the punched QUIC session,
// and tells the logic about NAT and punching results.
//
// Threading rule: everything runs on the controller's poller, which is also
// the poller of every context socket; the logic calls in on that poller
// (its own). Only getSession may be called from any thread: the selected
// context is the one field behind a lock. Callbacks and tasks hold the
// controller weakly. Received session data is posted to the session's poller.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Network/Session.h"
#include "Network/Socket.h"
#include "Poller/EventPoller.h"
#include "p2p/P2PNatTraversal.h"
#include "p2p/P2PRecords.h"
#include "p2p/P2PTimeSource.h"
#include "p2p/controller/P2PAccessSettings.h"

namespace p2sp {

class P2PHolePuncher;

// The controller's events to the logic.
enum P2PControllerEventType : int32_t {
    P2P_HOLE_PUNCH_SUCCEED_IPV4 = 0, // "Hole punching succeed."
    P2P_HOLE_PUNCH_SUCCEED_IPV6 = 1,
    P2P_HOLE_PUNCH_TIMEOUT_IPV4 = 2, // "Hole punching timeout ..."
    P2P_HOLE_PUNCH_TIMEOUT_IPV6 = 3,
    P2P_NAT_TRAVERSAL_COMPLETE_IPV4 = 4, // "NAT traversal complete."
    P2P_NAT_TRAVERSAL_COMPLETE_IPV6 = 5,
    P2P_NAT_TRAVERSAL_FAILED_IPV4 = 6, // the detector's error text
    P2P_NAT_TRAVERSAL_FAILED_IPV6 = 7,
};

// Implemented by the logic. Called on the controller's poller.
class P2PControllerNotify {
public:
    virtual ~P2PControllerNotify() = default;
    virtual void onControllerEvent(P2PControllerEventType type, const P2PHolePunchInfo &info,
                                   const std::string &text) = 0;
};

class P2PController : public P2PNatNotify, public std::enable_shared_from_this<P2PController> {
public:
    using Ptr = std::shared_ptr<P2PController>;

    // One address family.
    struct P2PContext {
        bool ipv6 = false;
        uint64_t id = 0;
        std::shared_ptr<toolkit::Socket> lan_socket; // IPv4 only
        std::shared_ptr<toolkit::Socket> socket;
        std::shared_ptr<P2PNatTraversal> nat;
        std::shared_ptr<P2PHolePuncher> puncher;
        P2PNatInfo nat_info; // of the last completed detection
        bool nat_done = false;
    };
    using ContextPtr = std::shared_ptr<P2PContext>;

    explicit P2PController(const std::shared_ptr<toolkit::EventPoller> &poller);
    ~P2PController() override;

    // Creates the IPv4 context and, with the configuration's IPv6 switch,
    // the IPv6 context, but only where the machine has an IPv6 address that
    // reaches past its own link: elsewhere an IPv6 detection cannot succeed
    // and would hold every session's detection until the total time-out.
    // True when every context asked for (and possible) exists.
    bool init(const P2PLogicConfig &config, std::weak_ptr<P2PControllerNotify> notify);
    // destroy, then init with the stored configuration and owner.
    bool reInit();
    // Drops every context (sockets, detectors, punchers).
    void destroy();

    // A non-empty key is stored and given to each context's puncher. Only a
    // 32-byte key seals datagrams; see P2PHolePuncher::setAESKey.
    void setAESKey(const std::string &key);
    void setAccessConfig(const P2PAccessSettings &config);
    // Bind addresses of contexts made later; empty values keep the stored.
    void setNetworkAddress(const std::string &ipv4, const std::string &ipv6);
    void setStunAddress(const std::string &ipv4Host, uint16_t ipv4Port, const std::string &ipv6Host,
                        uint16_t ipv6Port);

    // Posts the detection on every context; false without a context.
    bool startNatTraversal();
    bool isNatTraversalCompleted();
    // One tick of the logic's timer: keepalives and re-detection.
    void update();

    // Punching entry points; the strategy that picks them is the logic's.
    bool startHolePunching(const std::string &remoteId, const std::string &sessionId);
    // The peer asked to connect. Refused (false) on side "app".
    bool onHolePunching(const std::string &remoteId, const std::string &sessionId,
                        const P2PSignalingInfo &info);
    // The peer's answer with its NAT information.
    bool onRemoteHolePunchInfo(const std::string &remoteId, const P2PNatInfo &ipv4, const P2PNatInfo &ipv6);
    // Always false.
    bool startDirectConnect(const std::string &remoteId, bool ipv6);
    // IPv4: a request to the peer's mapped address with this TTL, or a local
    // or remote port scan.
    void sendHolePunchRequest(const std::string &remoteId, unsigned int ttl, bool localMultiPort,
                              bool remoteMultiPort);
    void setRemoteHolePunchingFlag(const std::string &remoteId);
    bool getRemoteHolePunchingFlag(const std::string &remoteId);
    bool getLocalHolePunchInfo(const std::string &remoteId, P2PHolePunchInfo &ipv4, P2PHolePunchInfo &ipv6);
    // Any thread. The QUIC session on the selected context's punched path.
    std::shared_ptr<toolkit::Session> getSession(const std::string &remoteId);
    void getStatus(P2PControllerStatus &status);

    // P2PNatNotify
    void onNatTraversalResult(uint64_t contextId, const P2PNatInfo &info, std::string errorText) override;

    // ---- for tests ---------------------------------------------------------
    // Clock and timers of the controller and of the contexts made later.
    void setTimeSource(P2PTimeSource::Ptr source) { m_time = std::move(source); }
    // Whether the machine has IPv6 beyond its link, asked at every init
    // (default: hasReachableIpv6Address).
    void setIpv6Probe(std::function<bool()> probe) { m_ipv6_probe = std::move(probe); }
    ContextPtr ipv4Context() const { return m_ipv4; }
    ContextPtr ipv6Context() const { return m_ipv6; }
    // Any thread.
    ContextPtr selectedContext() const;
    // The demultiplexer, as a context socket's read callback calls it.
    void onRecvPacket(uint64_t contextId, int descriptor, const toolkit::Buffer::Ptr &buffer,
                      const struct sockaddr *peer);

private:
    bool createContext(bool ipv6);
    std::shared_ptr<toolkit::Socket> createSocket(uint64_t id, bool ipv6);
    ContextPtr findContext(uint64_t id) const;
    void onHolePunchingResult(uint64_t contextId, P2PControllerEventType type, const P2PHolePunchInfo &info);
    void reInitAndDetect();
    void select(const ContextPtr &ctx);
    void notify(P2PControllerEventType type, const P2PHolePunchInfo &info, const std::string &text);
    uint64_t now() const;
    static std::string natPair(const P2PHolePunchInfo &info);
    static std::string addressPairDigest(const P2PHolePunchInfo &info);

    std::shared_ptr<toolkit::EventPoller> m_poller;
    P2PTimeSource::Ptr m_time;
    std::function<bool()> m_ipv6_probe;
    P2PLogicConfig m_config;
    P2PAccessSettings m_access;
    std::weak_ptr<P2PControllerNotify> m_notify;
    std::string m_aes_key;
    std::string m_ipv4_address = "0.0.0.0";
    std::string m_ipv6_address = "::";
    std::string m_ipv4_stun_host;
    uint16_t m_ipv4_stun_port = 3478;
    std::string m_ipv6_stun_host;
    uint16_t m_ipv6_stun_port = 3478;
    uint64_t m_detect_start = 0;
    uint64_t m_last_stun_packet = 0;
    uint64_t m_last_keepalive = 0;
    ContextPtr m_ipv4;
    ContextPtr m_ipv6;
    // Read by getSession, which the logic's owner may call from any thread.
    mutable std::mutex m_selected_lock;
    ContextPtr m_selected;
    P2PControllerStatus m_status;
};

// Context ids: one process-wide counter from 1, safe across pollers.
uint64_t nextP2PContextId();

// An IPv6 address text that can reach past its own link: global or
// unique-local, not loopback, link-local, site-local, multicast, unspecified
// or IPv4-mapped.
bool isReachableIpv6(const std::string &address);
// Some interface that is up has such an address (getifaddrs).
bool hasReachableIpv6Address();

} // namespace p2sp
