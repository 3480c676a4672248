// NAT-type detection for one UDP socket of one address family, and the
// keepalive of its NAT mapping afterwards.
//
// Probe order (IPv4): a binding request to the server; a change-IP request,
// answered only through a NAT that lets in a not yet contacted address (3,
// full cone); a binding request to the server's other address, mapped
// differently or not answered at all (6, symmetric); a change-port request,
// answered through a NAT that filters by address only (4, restricted cone),
// else 5 (port-restricted cone). Each answer is asked for from an address or
// port not contacted before, so no probe opens the NAT filter for a later one.
// IPv6 stops after the first answer: a NAT-looking mapping gives 3.
//
// The detector neither creates nor reads its socket: it sends on the
// socket's descriptor to explicit addresses, and its owner hands it every
// STUN datagram received on the socket (onStunPacket). A send refused for
// want of a route (no route, host unreachable, no usable source address)
// ends the detection at once as UDP blocked, instead of after the retries:
// no answer can come back, and the owner need not wait for one.
//
// Threading: everything runs on the socket's poller; only the name lookup
// runs on a work poller, and its outcome is posted back.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "Network/Socket.h"
#include "p2p/P2PRecords.h"
#include "p2p/hole/StunMessage.h"

namespace p2sp {

class P2PNatNotify {
public:
    virtual ~P2PNatNotify() = default;
    virtual void onNatTraversalResult(uint64_t contextId, const P2PNatInfo &info, std::string errorText) = 0;
};

// What the detector reads of the gateway's access configuration.
struct P2PStunSettings {
    std::string stun_url;         // "p2p_stun_url"
    int32_t stun_port = 3478;     // "p2p_stun_port"
    int32_t retry_interval = 100; // "p2p_nat_detect_retry_interval", ms
    int32_t retry_count = 5;      // "p2p_nat_detect_retry_count"
    // The built-in STUN host (the "defaultStunHost" setting): used when the
    // URL is empty or "null", and after more than three failed lookups.
    std::string fallback_host;

    // From any record with the access configuration's field names.
    template <typename AccessConfig>
    static P2PStunSettings from(const AccessConfig &config, const std::string &fallbackHost) {
        P2PStunSettings s;
        s.stun_url = config.p2p_stun_url;
        s.stun_port = config.p2p_stun_port;
        s.retry_interval = config.p2p_nat_detect_retry_interval;
        s.retry_count = config.p2p_nat_detect_retry_count;
        s.fallback_host = fallbackHost;
        return s;
    }
};

class P2PNatTraversal : public StunInterface, public std::enable_shared_from_this<P2PNatTraversal> {
public:
    using Ptr = std::shared_ptr<P2PNatTraversal>;

    P2PNatTraversal(uint64_t contextId, std::shared_ptr<toolkit::Socket> socket, bool ipv6);
    ~P2PNatTraversal() override;

    bool init(std::weak_ptr<P2PNatNotify> notify);
    void setAccessConfig(const P2PStunSettings &settings);
    // The configured local address of this family: a first mapping equal to
    // it (and to the socket's port) means no NAT.
    void setNetworkAddress(const std::string &address);
    // A server already resolved by the owner; ignored unless both are set.
    void setStunAddress(std::string address, uint16_t port);

    // Starts a detection; ignored while one runs.
    void start();
    // One keepalive binding request, once a detection has given a verdict.
    void keepAlive();
    // One received STUN datagram of the socket.
    void onStunPacket(uint8_t *data, unsigned int length, std::string senderAddress, uint16_t senderPort);
    void destroy();
    bool isStarted() const { return m_started; }
    // The last detection ended because a send found no route.
    bool noRoute() const { return m_no_route; }

    void onStunSend(const std::string &id, const std::shared_ptr<toolkit::BufferRaw> &packet,
                    unsigned int ttl) override;
    void onStunRecv(StunMessageState state, const StunMessageInfo &info) override;

    enum ProbeStep {
        STEP_IDLE = 0,
        STEP_FIRST = 1,       // binding request to the server
        STEP_CHANGE_IP = 2,   // change-IP request to the server
        STEP_OTHER_ADDR = 3,  // binding request to the server's other address
        STEP_CHANGE_PORT = 4, // change-port request to the server
    };

private:
    void parseUrl();
    // Reads no member but the poller: it runs on a work poller.
    void getDomain(const std::string &host, uint16_t port);
    void onDomain(bool ok, bool usable, const std::string &ip, uint16_t port, int len4, int len6);
    void onSockConnect();
    void sendStunMessage();
    void sendChangeIpOrPortMessage(bool changeIp, bool changePort);
    void onStunResult(int result);
    // Sends one datagram to the target; false when it found no route.
    bool sendToTarget(const toolkit::Buffer::Ptr &packet, const sockaddr *addr, socklen_t len);
    void onNoRoute(uint64_t run);
    void finish(const std::string &errorText);
    uint64_t elapsed() const;

    uint64_t m_context_id;
    bool m_started = false;
    bool m_ipv6;
    std::shared_ptr<toolkit::Socket> m_socket;
    std::shared_ptr<toolkit::EventPoller> m_poller;
    std::string m_family;
    std::string m_network_address;
    uint16_t m_local_port = 0;
    std::string m_stun_host;
    std::string m_alternate_host;
    std::string m_stun_ip;
    uint16_t m_stun_port = 0;
    std::string m_map_ip1;
    uint16_t m_map_port1 = 0;
    std::string m_map_ip2;
    uint16_t m_map_port2 = 0;
    std::string m_changed_ip;
    uint16_t m_changed_port = 0;
    std::string m_target_ip;
    uint16_t m_target_port = 0;
    int m_step = STEP_IDLE;
    std::list<StunMessage::Ptr> m_probes;
    StunMessage::Ptr m_keepalive;
    P2PStunSettings m_settings;
    int m_result = NAT_UDP_BLOCKING;
    P2PNatInfo m_info;
    std::weak_ptr<P2PNatNotify> m_notify;
    uint64_t m_dns_failures = 0;
    uint64_t m_start_time = 0;
    uint64_t m_last_heartbeat_log = 0;
    // Counts detections, so that a posted end finds out whether its own
    // detection still runs.
    uint64_t m_run = 0;
    bool m_no_route = false;
};

} // namespace p2sp
